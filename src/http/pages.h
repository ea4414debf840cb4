// The endpoint's answers, made from one snapshot: the status page, the same
// data as JSON, and the metrics in the Prometheus text format (0.0.4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/snapshot.h"

// Player names are hostile: every byte that is not part of well-formed UTF-8,
// and every control character, becomes U+FFFD.
std::string clean_text(std::string_view text);
// Clean text with &, <, >, " and ' written as references.
std::string html_escape(std::string_view text);

std::string status_json(const Snapshot& snapshot);
std::string status_html(const Snapshot& snapshot);
// resident_bytes: the process's resident memory, read when asked.
std::string metrics_text(const Snapshot& snapshot, uint64_t resident_bytes);

constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4";
