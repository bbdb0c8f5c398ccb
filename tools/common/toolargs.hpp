// Command-line splitting shared by the developer tools: options start with one
// or two dashes and take their value as "-name=value" or as the next argument
// ("-name value").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct toolArg {
    std::string name{};
    std::optional<std::string> value{};
};

// Splits argv[1..] into options. `takesValue(name)` says whether an option
// without "=" takes the next argument as its value. Returns an error text
// ("unexpected argument: x", "missing value for -name"), empty on success.
inline std::string splitToolArgs(int argc, char** argv,
                                 const std::function<bool(std::string_view)>& takesValue,
                                 std::vector<toolArg>& out) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') return "unexpected argument: " + std::string(arg);
        arg.remove_prefix(arg[1] == '-' ? 2 : 1);
        toolArg a{std::string(arg), std::nullopt};
        if (auto eq = a.name.find('='); eq != std::string::npos) {
            a.value = a.name.substr(eq + 1);
            a.name.resize(eq);
        } else if (takesValue(a.name)) {
            if (i + 1 >= argc) return "missing value for -" + a.name;
            a.value = argv[++i];
        }
        out.push_back(std::move(a));
    }
    return {};
}
