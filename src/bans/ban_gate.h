// The running server's ban list: its list in memory, its file, its writer
// (bans/ban_writer.h) and its clock. Everything here runs under the server
// lock and never waits for the disk, except the load at start and the
// finish at shutdown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bans/ban_edits.h"
#include "bans/ban_store.h"
#include "bans/ban_writer.h"

struct Server;
struct Player;
struct CommandCall;

// At start: removes the temporary files an interrupted write left beside the
// file, reads the list and hands the writer its copy.
bool ban_list_load(Server& server, std::string* error);
// The connection check, at the server's time. Entries found to have run out
// are removed and the list written.
BanVerdict ban_check(Server& server, const std::array<uint8_t, 4>& ip);

// For a ban command: takes in what the writer reported and, with no write
// under way, brings the list up to date with the file when someone else has
// changed it. False when the file cannot be used (error holds why): the
// command then leaves the list alone.
bool ban_list_ready(Server& server, std::string* error);
BanCaller ban_caller(const Player& player);
// The ticket for the caller of a command, with the text of its reply.
BanTicket ban_ticket(const CommandCall& call, std::string text);
// Makes the changes to the list and hands them to the writer; the ticket is
// answered (and its players removed) once they are written, or with the
// failure reply when they could not be, the list then taken back.
void ban_list_commit(Server& server, std::vector<BanChange> changes, BanTicket ticket);
// Answers a command that changed nothing, after the commands before it.
void ban_list_answer(Server& server, BanTicket ticket);

// Each pass: answers the commands whose writes are done.
void ban_writes_collect(Server& server);
// At shutdown: waits for the writes under way, answers them, and leaves a
// writer that works in the calling thread.
void ban_writes_finish(Server& server);
