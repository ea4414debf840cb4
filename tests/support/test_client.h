// The protocol client as the tests call it. The client itself lives in
// client/game_client.h, a library of its own that operator tools link too.
#pragma once

#include "client/game_client.h"

using TestClient = GameClient;
