// Reading settings from text: the link model's flash figures as kippoemu
// takes them on its command line.
#include "settings.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace kippoemu {

namespace {

constexpr double kLongestMs = 10'000;

// Milliseconds as a decimal number, with a fraction or without.
std::optional<uint32_t> microsecondsOf(std::string_view text) {
    double ms = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), ms, std::chars_format::fixed);
    if (failure != std::errc() || end != text.data() + text.size() || !(ms > 0) || ms > kLongestMs) return std::nullopt;
    const auto us = static_cast<uint32_t>(std::llround(ms * 1000));
    if (us == 0) return std::nullopt;
    return us;
}

} // namespace

bool parseFlashFigures(const std::string& text, Settings::LinkModel& link, std::string& error) {
    std::optional<uint32_t> erase, program;
    std::string_view rest = text;
    if (rest.empty()) {
        error = "no figures given";
        return false;
    }
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view figure = rest.substr(0, comma);
        const size_t colon = figure.find(':');
        const std::string_view name = figure.substr(0, colon);
        std::optional<uint32_t>* slot = name == "erase" ? &erase : name == "program" ? &program : nullptr;
        if (!slot) {
            error = (figure.empty() ? std::string("an empty figure") : "unknown figure '" + std::string(figure) + "'") +
                    " (erase:MS or program:MS)";
            return false;
        }
        if (slot->has_value()) {
            error = std::string(name) + " given twice";
            return false;
        }
        *slot = colon == std::string_view::npos ? std::nullopt : microsecondsOf(figure.substr(colon + 1));
        if (!slot->has_value()) {
            // '\'', not "'": a one-letter literal + std::string trips GCC 12's false -Wrestrict at -O3.
            error = '\'' + std::string(figure) + "' needs milliseconds above 0 and at most 10000";
            return false;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (erase) link.sectorEraseUs = *erase;
    if (program) link.sectorProgramUs = *program;
    return true;
}

} // namespace kippoemu
