/*
 * Compares the id a packet names with its sender's; a match returns early, a mismatch logs both.
 */
#include "protocol/identity.h"

#include "core/server.h"
#include "log/client_warnings.h"

bool check_sent_id(Server& server, Player& player, uint8_t sent, const char* word) {
    if (sent == player.id) return true;
    log_warning_from(server, player, "Assigned ID: %d doesnt match sent ID: %d in %s packet", player.id, sent, word);
    return false;
}
