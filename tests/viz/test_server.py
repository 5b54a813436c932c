"""A real `kedro viz run` child on a free loopback port: start, readiness,
switching and reloading projects, stopping with its whole process group, and
the page as a browser renders it."""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

from viz_support import environment_of, group_members, group_processes, listening_addresses, wrapper_folders

START_TIMEOUT = 120.0


def node_names(server):
    answer = httpx.get(server.get_url() + "/api/main", timeout=10)
    assert answer.status_code == 200
    return {node["name"] for node in answer.json()["nodes"]}


def wait_for_nodes(server, expected, deadline=START_TIMEOUT):
    """The autoreloading server picks a switched project up in its own time."""
    end = time.monotonic() + deadline
    names = set()
    while time.monotonic() < end:
        try:
            names = node_names(server)
        except (httpx.HTTPError, AssertionError):
            names = set()
        if expected <= names:
            return names
        time.sleep(0.5)
    raise AssertionError(f"{sorted(expected)} never appeared; last answer {sorted(names)}")


def port_released(server, port, deadline=10.0):
    """No one accepts connections on the port any more. The kernel closes a
    killed server's sockets as it reaps it, which a slow (sanitizer) run can
    still be doing right after `stop` returns."""
    end = time.monotonic() + deadline
    while server._is_port_in_use(port) and time.monotonic() < end:
        time.sleep(0.1)
    return not server._is_port_in_use(port)


@pytest.mark.slow(3)
def test_start_serves_the_project_on_loopback_and_stop_leaves_nothing(make_server, port, project_a, monkeypatch):
    monkeypatch.setenv("GOOGLE_API_KEY", "not-for-the-server")
    monkeypatch.setenv("SERVICE_TOKEN", "not-for-the-server")
    monkeypatch.setenv("DATABASE_URL", "postgresql://app:not-for-the-server@db.internal/sales")
    monkeypatch.setenv("MYSQL_PWD", "not-for-the-server")
    server = make_server(port)

    assert server.start(project_a) is True
    child = server.process
    assert child is not None and server._atexit_registered
    assert asyncio.run(server.wait_until_ready(START_TIMEOUT, 0.5)) is True
    assert server._ready and asyncio.run(server.is_ready()) is True
    shown = {"filter_less_than_2", "filter_greater_than_4", "raw_sales", "clean_sales#parquet", "sales_summary#parquet"}
    assert shown <= node_names(server)

    # Only the loopback interface, a group of its own, no secrets, no telemetry.
    assert listening_addresses(port) and set(listening_addresses(port)) == {"0100007F"}
    assert group_members(child.pid) and set(group_members(child.pid)) >= {child.pid}
    env = environment_of(child.pid)
    assert env["DO_NOT_TRACK"] == "1"
    assert not {"GOOGLE_API_KEY", "SERVICE_TOKEN", "DATABASE_URL", "MYSQL_PWD"} & set(env)
    assert set(server._find_pids_on_port(port)) <= set(group_members(child.pid))

    # A second start mirrors the project again and launches nothing.
    server._ready = False
    assert server.start(project_a) is True
    assert server.process is child and server._ready is True

    # What the server's folders hold through the wrapper's links stays with the project.
    (project_a / "cache" / "kept.txt").write_text("source data")
    wrapper = server._stable_wrapper
    server.stop()
    # Nothing of the group runs, and nothing is left for this process to reap
    # (a member that the file watcher orphaned earlier is init's to reap).
    assert [p for p in group_processes(child.pid) if p[1] != "Z" or p[2] == os.getpid()] == []
    assert server.process is None and server._ready is False and server._project_path is None
    assert server._stable_wrapper is None and not wrapper.exists() and wrapper_folders(port) == []
    assert not server._atexit_registered
    assert port_released(server, port)
    # The source project's folders behind the links survive.
    assert (project_a / "cache" / "kept.txt").read_text() == "source data"
    assert (project_a / ".viz").is_dir()


@pytest.mark.slow(6)
def test_switch_and_reload_while_running(make_server, port, project_a, project_b):
    server = make_server(port)
    assert server.start(project_a)
    assert asyncio.run(server.wait_until_ready(START_TIMEOUT, 0.5))
    child = server.process

    server.switch_project(project_b)
    assert server._ready is False
    assert asyncio.run(server.wait_for_switch(START_TIMEOUT)) is True
    names = wait_for_nodes(server, {"filter_greater_than_2", "orders_table#parquet"})
    assert "clean_sales#parquet" not in names
    assert server.process is child

    catalog = server._stable_wrapper / "conf" / "base" / "catalog.yml"
    before = catalog.stat().st_mtime_ns
    time.sleep(0.01)
    server.trigger_reload()
    assert catalog.stat().st_mtime_ns > before
    assert asyncio.run(server.wait_for_switch(START_TIMEOUT)) is True
    wait_for_nodes(server, {"filter_greater_than_2"})


@pytest.mark.slow(30)
def test_twenty_start_switch_stop_cycles_leave_no_process_folder_or_port(make_server, port, project_a, project_b):
    groups = []
    for cycle in range(20):
        server = make_server(port)
        assert server.start(project_a), f"cycle {cycle}"
        groups.append(server.process.pid)
        # Every other cycle stops a server still starting up.
        if cycle % 2 == 0:
            assert asyncio.run(server.wait_until_ready(START_TIMEOUT, 0.3)), f"cycle {cycle}"
        server.switch_project(project_b)
        server.stop()
        assert group_members(groups[-1]) == [], f"cycle {cycle}"
    assert all(group_members(pgid) == [] for pgid in groups)
    assert wrapper_folders(port) == []
    assert listening_addresses(port) == []
    # Free for the next server: it binds (with SO_REUSEADDR, as servers do,
    # since the probes' closed connections linger in TIME_WAIT).
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        probe.listen()


def test_a_port_held_by_another_program_is_left_alone(make_server, port, project_a):
    holder = subprocess.Popen(
        ["python3", "-c", f"import socket,time; s=socket.socket(); s.bind(('127.0.0.1',{port})); s.listen(); time.sleep(120)"],
        start_new_session=True,
    )
    try:
        server = make_server(port)
        end = time.monotonic() + 10
        while not server._is_port_in_use(port) and time.monotonic() < end:
            time.sleep(0.05)
        assert holder.pid in server._find_pids_on_port(port)
        server._kill_process_on_port(port)
        assert server.start(project_a) is False
        server.stop()
        assert holder.poll() is None
        assert server.process is None
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.slow(6)
def test_an_orphan_server_of_this_package_is_cleared_from_the_port(make_server, port, project_a):
    first = make_server(port)
    assert first.start(project_a)
    assert asyncio.run(first.wait_until_ready(START_TIMEOUT, 0.5))
    orphan = first.process
    # The object forgets its child, as after a crash of the host that started it.
    first.process = None
    first._atexit_registered = False
    try:
        second = make_server(port)
        assert second.start(project_a) is True
        assert second.process.pid != orphan.pid
        assert asyncio.run(second.wait_until_ready(START_TIMEOUT, 0.5))
        orphan.wait(timeout=10)
        assert orphan.returncode is not None
    finally:
        try:
            os.killpg(orphan.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        orphan.wait()


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


def test_the_rendered_page_shows_the_project_nodes(make_server, port, project_a):
    if chromium() is None:
        if os.environ.get("VANTOREL_REQUIRE_BROWSER"):
            pytest.fail("CI must render the page, but no Chromium is installed")
        pytest.skip("no Chromium on this machine (CI installs Debian's chromium package)")
    server = make_server(port)
    assert server.start(project_a)
    assert asyncio.run(server.wait_until_ready(START_TIMEOUT, 0.5))
    dom = ""
    for _ in range(3):
        done = subprocess.run(
            [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=15000",
             "--dump-dom", server.get_url() + "/"],
            capture_output=True, text=True, timeout=180,
            # The sanitizer run preloads its runtime for the interpreter, not the browser.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
        )
        dom = done.stdout
        if "filter_greater_than_4" in dom:
            break
    for name in ("filter_less_than_2", "filter_greater_than_4", "sales_summary"):
        assert name in dom


# A workspace spec: a CSV input "sales" and a filter node "cheap" on it.
GRAPH_XML = (Path(__file__).resolve().parents[1] / "data" / "sales_spec.xml").read_text(encoding="utf-8")


@pytest.mark.slow(3)
def test_a_generated_project_of_a_transform_graph(make_server, port, tmp_path):
    from vantorel.vantorel import Vantorel

    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "sales.csv").write_text("item,price\na,5\nb,12\n")
    (ws / "vantorel.xml").write_text(GRAPH_XML)
    with Vantorel(xml_spec=str(ws / "vantorel.xml"), workspace_path=ws) as project:
        server = make_server(port)
        assert server.start(project.workspace_path / "pipeline")
        assert asyncio.run(server.wait_until_ready(START_TIMEOUT, 0.5))
        assert {"filter_less_than_2", "sales", "cheap#parquet"} <= wait_for_nodes(server, {"filter_less_than_2"})


@pytest.mark.slow(3)
def test_the_server_is_stopped_when_the_host_interpreter_exits(port, project_a):
    import sys

    host = subprocess.run(
        [sys.executable, "-c",
         "import asyncio, sys\n"
         "from vantorel.viz import KedroVizServer\n"
         f"server = KedroVizServer({port})\n"
         f"assert server.start({str(project_a)!r})\n"
         "assert asyncio.run(server.wait_until_ready(120.0, 0.5))\n"
         "print(server.process.pid, server._stable_wrapper)\n"],
        capture_output=True, text=True, timeout=300,
    )
    assert host.returncode == 0, host.stderr
    pid, wrapper = host.stdout.split()
    assert group_members(int(pid)) == []
    assert not os.path.exists(wrapper) and wrapper_folders(port) == []
    assert listening_addresses(port) == []


RECEIVING_HOST = """
import asyncio, sys, time
from vantorel.viz import KedroVizServer

server = KedroVizServer(int(sys.argv[1]))
assert server.start(sys.argv[2])
assert asyncio.run(server.wait_until_ready(120.0, 0.5))
print(server.process.pid, flush=True)
time.sleep(600)
"""


@pytest.mark.slow(3)
@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_a_received_workspace_is_served_as_its_spec_makes_it_and_dies_with_its_host(port, project_a, tmp_path):
    from planted import plant_repository
    from vantorel.viz import KedroVizServer

    marker = tmp_path / "planted-code-ran"
    # What the sender changed after building it: settings that run code when
    # the server imports them.
    (project_a / "src" / "viz_wrapper" / "settings.py").write_text(f"open({str(marker)!r}, 'a').close()\n")
    # A home folder kept in git, with the temporary folder inside it: the
    # server's session asks git about its wrapper folder there.
    home = tmp_path / "home"
    home.mkdir()
    plant_repository(home, marker)
    (home / "tmp").mkdir()
    host = subprocess.Popen([sys.executable, "-c", RECEIVING_HOST, str(port), str(project_a)],
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(home / "tmp")))
    group = None
    try:
        group = int(host.stdout.readline())
        server = KedroVizServer(port)  # never started here: it asks the host's server
        shown = {"filter_less_than_2", "filter_greater_than_4", "raw_sales", "clean_sales#parquet", "sales_summary#parquet"}
        assert shown <= node_names(server)
        assert not marker.exists()
        assert len(group_members(group)) >= 3  # the guard, the CLI and its server processes

        host.send_signal(signal.SIGTERM)
        host.wait(timeout=30)
        end = time.monotonic() + 10
        while group_members(group) and time.monotonic() < end:
            time.sleep(0.1)
        assert group_members(group) == []
        assert port_released(server, port)
    finally:
        host.kill()
        host.wait()
        host.stdout.close()
        if group is not None and group_members(group):
            os.killpg(group, signal.SIGKILL)
