// A TestServer with a script host on a scratch folder: scripts are written as
// files there and loaded as the server loads them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "scratch_dir.h"
#include "script/host.h"

class ScriptServer {
  public:
    explicit ScriptServer(SandboxLimits limits = {}) {
        std::filesystem::create_directory(dir.file("scripts"));
        host = install_script_host(t.server, dir.file("scripts"), limits);
    }
    void write(const std::string& name, const std::string& text) {
        write_text(dir.file("scripts/" + name + ".lua"), text);
    }
    // Writes and loads one script as the only one, with its settings object;
    // false, with the reason in error, when it does not load.
    bool run(const std::string& name, const std::string& text, const std::string& settings = "{}") {
        write(name, text);
        return use({{name, settings}});
    }
    bool use(std::vector<std::pair<std::string, std::string>> list) {
        t.server.config.scripts = std::move(list);
        error.clear();
        return host->load(t.server.config.scripts, true, &error);
    }

    TestServer t;
    ScratchDir dir;
    std::shared_ptr<ScriptHost> host;
    std::string error;
};
