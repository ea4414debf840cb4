// The text `tessark-replay FILE` prints: what the match was, and what
// happened in it, one line per event.
#pragma once

#include <string>

#include "scan.h"

std::string summary_text(const std::string& path, const RecordingScan& scan);
// "mm:ss" of a time in the recording (hours in front past the hour).
std::string clock_text(uint32_t ms);
// Text from the recording, safe to show on a terminal: controls as \xHH.
std::string shown(const std::string& text);
