// The media catalogue: the records it is made of and the handler of "/files".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"

namespace vitrine {

struct AsciiEntry {
    std::string Name;
    std::int64_t FontSize;
};

struct FileData {
    std::vector<std::string> ImageNames;
    std::vector<std::string> SpicyImageNames;
    std::vector<AsciiEntry> AsciiFiles;
};

// The catalogue document: compact JSON with the members in declaration order, then "\n".
std::string to_json(const FileData& data);

// Lists the image, spicy and ASCII-art folders under ./static and answers the catalogue.
void file_handler(web::response& res, const web::request& req);

}  // namespace vitrine
