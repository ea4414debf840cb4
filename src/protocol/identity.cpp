#include "protocol/identity.h"

#include "core/server.h"
#include "log/log.h"

bool check_sent_id(const Player& player, uint8_t sent, const char* word) {
    if (sent == player.id) return true;
    log_print(LOG_WARNING "Assigned ID: %d doesnt match sent ID: %d in %s packet%s", player.id, sent, word, LOG_END);
    return false;
}
