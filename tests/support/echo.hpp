// A handler that answers with the method and target it saw and records every path it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"

namespace vitrine::test {

// Copies share the record, so a test keeps one and hands another to the server.
struct echo {
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    void operator()(web::response& res, const web::request& req) const {
        {
            std::lock_guard g(*lock);
            seen->push_back(req.path);
        }
        res.set("Content-Type", "text/plain");
        res.write(req.method + " " + req.path + (req.has_query ? "?" + req.query : ""));
    }
};

}  // namespace vitrine::test
