// The match recorder: when record_matches is on, each match (from its map's
// start to the match's end, a world reset or the server's stop) goes to one
// file of the recording folder (recording/format.h): the header, the world
// at the start, then what a spectator in the game receives, as sent, with a
// keyframe every KEYFRAME_INTERVAL_NS. It listens to the event stream for
// the map starts, match ends and game steps, and takes the broadcasts as the
// server's packet sink. The loop only appends to a batch; the writer
// (recording/recording_writer.h) compresses and writes off the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/packet_sink.h"
#include "events/event_bus.h"
#include "recording/recording_writer.h"

// A spectator's world updates: 20 a second. A viewer moves the players
// smoothly between them, and a third of the rate a player gets by default
// keeps a long match's file small.
constexpr uint64_t RECORDING_UPDATE_INTERVAL_NS = 50'000'000;
// How far apart the keyframes are, where a viewer may start.
constexpr uint64_t KEYFRAME_INTERVAL_NS = 15'000'000'000;
// How often a compressed frame is closed: a crash loses at most this much.
constexpr uint64_t FRAME_INTERVAL_NS = 5'000'000'000;
// How often the batch goes to the writer, so that its thread wakes a few
// times a second rather than at every step.
constexpr uint64_t POST_INTERVAL_NS = 250'000'000;
// Bytes waiting for the writer beyond which it has fallen too far behind:
// the recording then stops rather than grow without bound.
constexpr size_t MAX_RECORDING_BACKLOG = 64u << 20;
// The player id a keyframe's game state names: no player's, so that a
// viewer fills in its own.
constexpr uint8_t RECORDING_VIEWER_ID = 255;

class MatchRecorder final : public EventListener, public PacketSink {
  public:
    MatchRecorder(std::unique_ptr<RecordingWriter> writer, std::string folder, uint64_t cap_bytes);
    ~MatchRecorder() override;

    void on_event(Server& server, GameEvent& event) override;
    void on_broadcast(Server& server, const OutPacket& packet) override;

    // Starts recording the match under way; one still open is ended first,
    // as by a world reset.
    void begin(Server& server);
    // Ends the recording in order: an End record with the reason, the last
    // frame, the file closed. Nothing while none is open.
    void end(Server& server, const char* reason);
    // The timed work of a game step: world updates, keyframes, frames, the
    // batch posted; the writer's reports logged.
    void step(Server& server);
    // Logs the writer's reports; a failure of the open recording stops it.
    void collect(Server& server);

    bool recording() const { return id_ != 0; }
    RecordingWriter& writer() { return *writer_; }

  private:
    uint32_t time_ms(Server& server);
    void add(RecordKind kind, uint32_t time, std::shared_ptr<const std::vector<uint8_t>> payload);
    void post(RecordingBatch::Type type, bool end_frame);
    void stop(const char* why);
    std::shared_ptr<const std::vector<uint8_t>> keyframe(Server& server) const;

    std::unique_ptr<RecordingWriter> writer_;
    std::string folder_;
    uint64_t cap_bytes_;
    uint64_t id_ = 0, last_id_ = 0;  // the recording open (0: none), the last one made
    uint64_t start_ns_ = 0;
    uint32_t last_ms_ = 0;
    uint64_t next_update_ns_ = 0, next_keyframe_ns_ = 0, next_frame_ns_ = 0, next_post_ns_ = 0;
    RecordingBatch batch_;
    size_t batch_bytes_ = 0;
    std::string path_;  // the file of the open recording, once the writer made it
};

// Makes a recorder writing through the writer, installs it (a listener of
// the event stream and the packet sink) and starts recording the match
// under way.
std::shared_ptr<MatchRecorder> install_recorder(Server& server, std::unique_ptr<RecordingWriter> writer);
// The server's stop: ends the recording in order, waits for the writer and
// removes the recorder. Nothing without one.
void remove_recorder(Server& server);
