#include "run/startup.h"

#include <enet/enet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "bans/ban_writer_thread.h"
#include "commands/registry.h"
#include "console/console.h"
#include "control/listener.h"
#include "core/config_reload.h"
#include "core/options.h"
#include "core/server.h"
#include "fleet/publish.h"
#include "fleet/sdk_thread.h"
#include "http/address.h"
#include "http/endpoint.h"
#include "http/status_step.h"
#include "journal/grief_commands.h"
#include "log/log.h"
#include "master/client.h"
#include "master/query.h"
#include "protocol/transport.h"
#include "recording/recorder.h"
#include "recording/recording_writer_thread.h"
#include "run/connection.h"
#include "run/dispatch.h"
#include "run/fatal.h"
#include "run/log_writer.h"
#include "run/loop.h"
#include "run/stop_signals.h"
#include "run/worker.h"
#include "script/host.h"
#include "world/map_list_check.h"
#include "world/world.h"

namespace {

// A closed standard descriptor would be handed to the next socket or file
// opened, and the console would read the game socket as its input.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

}  // namespace

int run_server(const Options& options) {
    ensure_standard_descriptors();
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) {
        log_failure("Failed to enter folder %s: %s", options.dir.c_str(), std::strerror(errno));
        return 1;
    }
    return run_from_config(options.config, options.service);
}

int run_from_config(const std::string& path, bool service_mode) {
    ensure_standard_descriptors();
    // A reader of the log that goes away makes writes fail; the server goes on.
    signal(SIGPIPE, SIG_IGN);
    LogWriter log_writer;
    nlohmann::ordered_json document = read_config_file(path);
    if (!check_config(document, path)) return 1;
    std::optional<Config> config = load_config(document);
    if (!config) return -1;
    // The lines before this one (the settings' own warnings) are in the form the output suits.
    log_set_colour(config->log_color);
    // The console thread is detached and may still use the server while the
    // process ends, so the record is never destroyed.
    static Server* server = new Server();
    server->config_path = path;
    server_start(*server, std::move(*config), service_mode);
    return server->exit_status;
}

void install_settings(Server& server, Config config) {
    fit_setting_names(config);
    server.config = std::move(config);
}

void server_start(Server& server, Config config, bool service_mode) {
    install_settings(server, std::move(config));
    const Config& settings = server.config;
    server.start_ns = server.now_ns();
    log_status("Welcome to Tessark server");
    log_status("Initializing ENet");
    if (enet_initialize() != 0) {
        log_failure("Failed to initalize ENet");
        fatal_exit(1);
    }
    atexit(enet_deinitialize);
    // The server lock is a std::mutex, which cannot fail to initialise.

    // Ban changes are written by a thread of their own, so no pass waits for the disk.
    server.ban_writes.writer = std::make_unique<BanWriterThread>();
    // A ban list that cannot be used must be mended before anyone connects.
    std::string ban_error;
    if (!ban_list_load(server, &ban_error)) {
        log_failure("Unable to read ban list %s: %s", server.bans_path.c_str(), ban_error.c_str());
        fatal_exit(1);
    }

    log_status("Creating server at port %d", settings.port);
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = settings.port;
    // The host's socket is made and bound inside: what failed is left in errno.
    errno = 0;
    EnetHostPtr host(enet_host_create(&address, HOST_PEER_LIMIT, HOST_CHANNELS, 0, 0));
    if (!host) {
        const int cause = errno;
        log_failure("Failed to create server");
        log_failure("Could not open UDP port %d: %s", settings.port,
                    cause != 0 ? std::strerror(cause) : "no cause given");
        fatal_exit(1);
    }
    if (!use_datagram_compression(host.get(), settings.compress_datagrams))
        log_warning("Compress with range coder failed");
    host->intercept = intercept_datagram;
    set_intercept_server(&server);
    query_set_server(&server);
    server.transport = std::make_unique<EnetTransport>(std::move(host));

    log_status("Intializing server");
    server.players.clear();
    server.running = 1;
    // From here a stop signal ends the server in order, even during the first world reset.
    install_stop_signals(server, service_mode);
    // Map compressions and the next world are made off the loop from now on.
    server.jobs = std::make_unique<WorkerThread>();

    const WorldResetOutcome world = world_reset(server, HOST_PEER_LIMIT, false);
    if (world == WorldResetOutcome::Fatal) fatal_exit(1);
    // The rest of the map list is checked now: a map that a later reset could
    // not use stops the start, named, rather than that reset.
    if (world == WorldResetOutcome::Ready &&
        !check_map_list(server.config.map_list, server.config.map_list[server.match.current_map]))
        fatal_exit(1);
    build_command_registry(server);
    // Before the scripts, so that the changes a script makes at a map start are journaled.
    install_journal(server);
    start_scripts(server);
    if (server.config.record_matches) {
        // A file-size limit then fails the recording's write with EFBIG, which
        // the recorder reports, rather than ending the process.
        signal(SIGXFSZ, SIG_IGN);
        install_recorder(server, std::make_unique<RecordingWriterThread>());
    }
    build_packet_handlers(server);
    server.master.enabled = settings.master;
    server.master.reconnect_delay_s = master_reconnect_delay(std::getenv(MASTER_RECONNECT_DELAY_VARIABLE));
    // From the control socket's start on, a reload may change the settings
    // under the lock: what is still needed here without it is copied first.
    const std::string master_host_name = settings.master_host_name;
    const uint16_t master_port = settings.master_port;
    const bool fleet_sdk = settings.fleet_sdk;
    HttpEndpoint http;
    if (!settings.http.empty()) {
        std::optional<HttpAddress> where = parse_http_address(settings.http);
        std::string error = "not an address and port (\"127.0.0.1:8080\", or \"8080\" for loopback)";
        {
            // The first snapshot is there before the first request.
            std::lock_guard<std::mutex> guard(server.lock);
            server.status.box = std::make_shared<SnapshotBox>();
            server.status.box->publish(take_snapshot(server));
        }
        if (!where || !http.start(*where, server.status.box, error)) {
            log_failure("Failed to start the HTTP endpoint at %s: %s", settings.http.c_str(), error.c_str());
            fatal_exit(1);
        }
        log_status("HTTP endpoint at http://%s/", http_address_text(*where).c_str());
    }
    // Console lines from tessark-ctl, in both modes; there by the time the server is ready.
    ControlListener control(server);
    // The watchdog pings and the SDK's ready come from the loop's passes, so
    // neither goes out before the world is loaded and the loop runs.
    fleet_watchdog_start(server);
    std::optional<FleetSdkThread> sdk;
    if (fleet_sdk) {
        const uint16_t sdk_port_number = sdk_port(std::getenv(SDK_PORT_VARIABLE));
        log_status("Reporting to the game-server SDK at 127.0.0.1:%u", unsigned(sdk_port_number));
        sdk.emplace(server.fleet.board, sdk_port_number);
    }
    if (server.running) {
        log_status("Server started");
        fleet_notify_ready(server);
    }
    // Resolved once here, before any thread waits on the lock: a name lookup
    // may take a while. /master reuses the address; a reconnect looks again.
    server.master.address = master_resolve(master_host_name, master_port);
    if (server.master.enabled == 1) master_connect(server);
    server.master.last_service = server.now_s();
    // The keep-alive thread runs whatever master.enabled says; it is joined
    // before the shutdown releases what it uses.
    MasterKeepalive keepalive(server);

    if (!service_mode) {
        console_start(server);
        install_interrupt_handler(server);
        install_hangup_handler();
    }

    server_loop(server);
    http.stop();
    control.stop();
    keepalive.stop();
    if (sdk) sdk->stop_and_report_shutdown();
    log_stop_signal();
    server_shutdown(server);
    if (server.fatal_status != 0) fatal_exit(server.fatal_status);
}
