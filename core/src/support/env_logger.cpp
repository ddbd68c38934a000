/*
 * Builds a stderr sink from QUORVANE_LOG and QUORVANE_LOG_STYLE and installs it in the logging
 * facade. parse_filter turns the filter text into directives. StderrSink sorts them so the longest
 * matching target prefix decides each record. try_install_env_logger raises the facade's maximum
 * level to the most verbose directive, and only after set_sink succeeds.
 */
#include "support/env_logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "support/log.h"

namespace qv::log {

namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

// Matching ignores case, so "DEBUG" and "Debug" both give Debug; any other text, including empty,
// gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames)
    if (lower == name) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Directives that do not parse are skipped: a typo must not stop the program.
std::vector<Directive> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    // Without a comma the rest of the text was this part, so the loop ends after it; in
    // "info,,debug" the empty middle part is skipped.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A lone word is the default's level when it names one, otherwise a target at Trace;
      // "target=level" with an unknown level is dropped.
      if (auto level = parse_level(part)) out.push_back({"", *level});
      else out.push_back({std::string(part), Level::Trace});
    } else if (auto level = parse_level(trim(part.substr(eq + 1)))) {
      out.push_back({std::string(trim(part.substr(0, eq))), *level});
    }
  }
  return out;
}

class StderrSink final : public Sink {
 public:
  StderrSink(std::vector<Directive> directives, bool colour)
      : directives_(std::move(directives)), colour_(colour) {
    // Longest target first, so the first match is the most specific one.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  }

  // The most verbose level any target can see: the facade's maximum.
  Level most_verbose() const {
    Level top = Level::Off;
    bool has_default = false;
    for (const auto& d : directives_) {
      top = std::max(top, d.level);
      has_default = has_default || d.target.empty();
    }
    // With no default directive, targets that match nothing fall back to Error in enabled, so the
    // maximum admits at least Error: "a=warn" gives Warn, an empty filter gives Error.
    return has_default ? top : std::max(top, Level::Error);
  }

  bool enabled(Level level, std::string_view target) override {
    // An empty target is a prefix of every name and sorts last: with "debug,a=trace", "a::b" gets
    // Trace and "c" gets Debug. Of two equal targets, the one listed first wins.
    for (const auto& d : directives_)
      if (target.starts_with(d.target)) return level <= d.level;
    return level <= Level::Error;
  }

  void log(const Record& record) override {
    if (!enabled(record.level, record.target)) return;
    static constexpr const char* kColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[36m"};
    std::string line = "[";
    if (colour_) line += kColours[static_cast<int>(record.level)];
    line += level_name(record.level);
    if (colour_) line += "\x1b[0m";
    line += ' ';
    line += record.target;
    line += "] ";
    line += record.message;
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);  // whole lines only
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::vector<Directive> directives_;
  bool colour_;
  std::mutex mutex_;
};

bool colour_from_style(const char* style) {
  std::string_view s = style ? trim(style) : std::string_view();
  if (s == "always") return true;
  if (s == "never") return false;
  // Any other value, including unset or "auto", colours only when stderr is a terminal.
  return isatty(STDERR_FILENO) != 0;
}

}  // namespace

std::optional<std::string> try_install_env_logger() {
  const char* filter = std::getenv("QUORVANE_LOG");
  auto sink = std::make_unique<StderrSink>(parse_filter(filter ? filter : ""),
                                           colour_from_style(std::getenv("QUORVANE_LOG_STYLE")));
  Level top = sink->most_verbose();
  // The maximum level changes only after the install succeeds, so a failed call leaves the facade
  // as it was.
  if (!set_sink(std::move(sink))) return std::string("a logging sink is already installed");
  set_max_level(top);
  return std::nullopt;
}

}  // namespace qv::log
