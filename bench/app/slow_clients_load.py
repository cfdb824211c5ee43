#!/usr/bin/env python3
"""200 slow clients against the service while "/ping" is timed.

Usage: slow_clients_load.py <lumenfold-agent> [clients=200] [seconds=40] [guards=on|off]

Starts the service on a free port with a fresh root (guards "off" sets the
request deadline and the per-address cap so high that neither acts: the
behaviour before they existed). Each slow client opens a connection from
127.0.0.1 and sends a "/ping" request two bytes every 200 ms; when the
service closes it, it connects again after RECONNECT_PAUSE seconds
(environment, default 1). SOURCE_ADDRESSES=n (environment) spreads them
over n loopback source addresses, 127.0.0.2 on. Meanwhile a probe sends "/ping" on a
new connection every 100 ms (timeout 15 s). Prints the probe's latencies,
timeouts and the most connections the service held at once (established
sockets on its port, from /proc/net/tcp, sampled beside each probe)."""
import asyncio, json, os, shutil, signal, socket, subprocess, sys, tempfile, time

RECONNECT_PAUSE = float(os.environ.get("RECONNECT_PAUSE", "1.0"))
SOURCE_ADDRESSES = int(os.environ.get("SOURCE_ADDRESSES", "1"))

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

REQUEST = b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n" + b" " * 400

async def slow_client(port, stop, stats, index):
    # SOURCE_ADDRESSES=n spreads the clients over 127.0.0.2 .. 127.0.0.(n+1).
    local = (f"127.0.0.{2 + index % SOURCE_ADDRESSES}", 0) if SOURCE_ADDRESSES > 1 else None
    while time.monotonic() < stop:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=local)
        except OSError:
            stats["connect_errors"] += 1; await asyncio.sleep(0.2); continue
        stats["connections"] += 1
        try:
            for i in range(0, len(REQUEST), 2):
                if time.monotonic() >= stop: break
                writer.write(REQUEST[i:i + 2]); await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(1024), 0.2)
                    # Closed, or answered (503, 400): connect again after a pause.
                    stats["closed_by_service"] += 1; break
                except asyncio.TimeoutError:
                    pass
        except (ConnectionError, OSError):
            stats["closed_by_service"] += 1
        finally:
            writer.close()
        await asyncio.sleep(RECONNECT_PAUSE)

def established(port):
    """Established connections whose local port is the service's."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].split(":")[1], 16) == port and fields[3] == "01": count += 1
        except OSError:
            pass
    return count

def ping_once(port):
    t = time.perf_counter()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        s.settimeout(15)
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
        s.close()
        if not data.startswith(b"HTTP/1.1 200"): return None, data[:40]
        return (time.perf_counter() - t) * 1000, None
    except OSError as e:
        return None, str(e)

async def probe(port, stop, lat, failures, pid, held):
    loop = asyncio.get_running_loop()
    while time.monotonic() < stop:
        ms, err = await loop.run_in_executor(None, ping_once, port)
        if ms is None: failures.append(err)
        else: lat.append(ms)
        held.append(established(port))
        await asyncio.sleep(0.1)

def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 40
    guards = (sys.argv[4] if len(sys.argv) > 4 else "on") == "on"
    port = free_port()
    root = tempfile.mkdtemp(prefix="slow-clients-")
    env = dict(os.environ, QUIREWISE_ROOT_DIR=root, LUMENFOLD_EMBEDDING_PORT=str(free_port()))
    if not guards:
        env.update(LUMENFOLD_REQUEST_READ_SECONDS="100000", LUMENFOLD_MAX_CONNECTIONS_PER_ADDRESS="100000")
    proc = subprocess.Popen([binary, "--port", str(port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if ping_once(port)[0] is not None: break
            time.sleep(0.05)
        stats = {"connections": 0, "closed_by_service": 0, "connect_errors": 0}
        lat, failures, held = [], [], []
        async def run():
            stop = time.monotonic() + seconds
            tasks = [asyncio.create_task(slow_client(port, stop, stats, i)) for i in range(clients)]
            await asyncio.sleep(1.0)  # let the slow clients take their places first
            await probe(port, stop, lat, failures, proc.pid, held)
            await asyncio.gather(*tasks)
        asyncio.run(run())
        lat.sort()
        pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
        print(json.dumps({
            "guards": "on" if guards else "off", "slow_clients": clients, "source_addresses": SOURCE_ADDRESSES, "seconds": seconds,
            "pings_answered": len(lat), "pings_failed": len(failures),
            "ping_p50_ms": round(pct(0.5), 2), "ping_p99_ms": round(pct(0.99), 2),
            "ping_max_ms": round(lat[-1], 2) if lat else None,
            "service_connections_max": max(held) if held else None,
            "slow_connections_opened": stats["connections"],
            "slow_connections_closed_by_service": stats["closed_by_service"],
            "first_failures": failures[:3]}))
    finally:
        proc.send_signal(signal.SIGTERM)
        try: proc.wait(20)
        except subprocess.TimeoutExpired: proc.kill(); proc.wait()
        shutil.rmtree(root, ignore_errors=True)

if __name__ == "__main__":
    main()
