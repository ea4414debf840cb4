#!/usr/bin/env python3
"""Loads a server's status page in headless Chromium through chromedriver, on
loopback only, and prints how long the page took to load (navigation start to
the end of the load event, and to the first refresh by its script) and every
resource it fetched, so that anything from outside would show.

    scripts/measure-page-load.py HTTP_PORT [LOADS]     # default 10 loads
"""
import json, os, socket, subprocess, sys, tempfile, time, urllib.request

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())["value"]


def main():
    http_port, loads = int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 10
    driver_port = free_port()
    profile = tempfile.mkdtemp(prefix="tessark-page-")
    driver = subprocess.Popen(["chromedriver", f"--port={driver_port}", "--allowed-ips=127.0.0.1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                call(driver_port, "GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        args = FLAGS + [f"--user-data-dir={profile}"] + (["--no-sandbox"] if os.geteuid() == 0 else [])
        session = call(driver_port, "POST", "/session",
                       {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"args": args}}}})["sessionId"]
        loaded, refreshed, resources = [], [], set()
        for _ in range(loads):
            call(driver_port, "POST", f"/session/{session}/url", {"url": f"http://127.0.0.1:{http_port}/"})
            script = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
(function wait() {
  const f = document.getElementById('updated');
  if ((f && f.dataset.refreshed) || performance.now() - t0 > 5000) {
    const n = performance.getEntriesByType('navigation')[0];
    done([n.loadEventEnd, performance.now(), performance.getEntriesByType('resource').map(r => r.name)]);
  } else setTimeout(wait, 5);
})();"""
            load_end, now, names = call(driver_port, "POST", f"/session/{session}/execute/async",
                                        {"script": script, "args": []})
            loaded.append(load_end)
            refreshed.append(now)
            resources.update(names)
        call(driver_port, "DELETE", f"/session/{session}")
    finally:
        driver.terminate()
        driver.wait(timeout=10)
    loaded.sort()
    refreshed.sort()
    print(f"{loads} loads: load event ended after median {loaded[len(loaded) // 2]:.1f} ms, "
          f"longest {loaded[-1]:.1f} ms; first refresh by the script within {refreshed[-1]:.1f} ms")
    print("resources fetched:", ", ".join(sorted(resources)) or "none")
    outside = [r for r in resources if not r.startswith(f"http://127.0.0.1:{http_port}/")]
    print("from outside:", ", ".join(outside) or "none")


main()
