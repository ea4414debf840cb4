// `tessark-replay --serve`: a game server of its own that plays a recording
// to every client that joins, each as a spectator with its own playback,
// speaking what the game server speaks to a joining client.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct ServeOptions {
    std::string path;
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    double speed = 1.0;
    uint32_t from_ms = 0;
    size_t max_viewers = 16;
};

// What a viewer is told once its playback has reached the end.
constexpr const char* REPLAY_END_TEXT = "The recording has ended. Leave whenever you like";

// Runs until stop is set or standard input ends; the exit status.
int serve_recording(const ServeOptions& options, const std::atomic<bool>& stop);
