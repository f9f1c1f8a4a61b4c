// The bytes of a response body held in memory, for tests of handlers called in-process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "web/handler/response.hpp"

namespace vitrine::test {

inline std::string body_text(const web::response& res) {
    std::string out;
    for (const auto& piece : res.body()) {
        if (auto* s = std::get_if<std::string>(&piece))
            out += *s;
        else if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&piece))
            out += **shared;
        else
            ADD_FAILURE() << "the body is written as bytes, not from a file";
    }
    return out;
}

}  // namespace vitrine::test
