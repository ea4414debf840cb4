/*
 * Compares the player id a client wrote into a packet with the sender's own and logs a mismatch.
 */
#include "protocol/identity.h"

#include "core/server.h"
#include "log/client_warnings.h"

bool check_sent_id(Server& server, Player& player, uint8_t sent, const char* word) {
    if (sent == player.id) return true;
    log_client_warning(server, player, LOG_WARNING "Assigned ID: %d doesnt match sent ID: %d in %s packet%s", player.id,
                       sent, word, LOG_END);
    return false;
}
