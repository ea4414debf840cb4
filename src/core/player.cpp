/*
 * Prints the four ip bytes in order, with the prefix only when nonzero.
 */
#include "core/player.h"

#include <cstdio>

std::string address_text(const Player& p) {
    char text[24];
    if (p.ip_prefix != 0)
        std::snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu/%hhu", p.ip[0], p.ip[1], p.ip[2], p.ip[3], p.ip_prefix);
    else
        std::snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", p.ip[0], p.ip[1], p.ip[2], p.ip[3]);
    return text;
}
