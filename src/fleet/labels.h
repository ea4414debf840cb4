// Label values for the game-server operator: what the cluster accepts as a
// label value is short and of few characters, so player names are cut down
// to that before they leave the server.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The longest label value the cluster accepts.
constexpr size_t LABEL_VALUE_MAX = 63;

// The players' names as one label value, in the given order: in each name
// letters, digits and '-' kept and every other byte '_', the names joined by
// '.', as many whole names as fit in LABEL_VALUE_MAX, and the ends trimmed to
// a letter or digit (a value may be empty, but may not start or end otherwise).
std::string player_list_label(const std::vector<std::string>& names);
