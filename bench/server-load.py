#!/usr/bin/python3
"""Load on sorvan-server: requests per second and latency of transcriptions with 1, 4 and 16
concurrent clients, and the latency of /health during that load against /health on an idle
server (the peer measured in the same run).

    /usr/bin/python3 bench/server-load.py SERVER_BINARY MODEL AUDIO [--requests-per-client N]

Starts the server on a free loopback port with a queue as large as the largest client count, so
every request is admitted and waits its turn; prints one row per client count.
"""
import argparse
import http.client
import re
import statistics
import subprocess
import threading
import time
import uuid


def multipart(fields, file_name, data):
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_name}"\r\n'
                 'Content-Type: audio/wav\r\n\r\n'.encode() + data + b'\r\n')
    parts.append(f'--{boundary}--\r\n'.encode())
    return b''.join(parts), f'multipart/form-data; boundary={boundary}'


def timed(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=600)
    start = time.perf_counter()
    conn.request(method, path, body=body, headers=headers or {})
    res = conn.getresponse()
    res.read()
    elapsed = time.perf_counter() - start
    conn.close()
    return res.status, elapsed


def percentile(values, q):
    if not values:
        return float('nan')
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def probe_health(port, stop, out):
    while not stop.is_set():
        status, elapsed = timed(port, 'GET', '/health')
        out.append(elapsed if status == 200 else float('inf'))
        time.sleep(0.05)


def run_level(port, n_clients, per_client, body, content_type):
    latencies, statuses = [], []
    lock = threading.Lock()

    def client():
        for _ in range(per_client):
            status, elapsed = timed(port, 'POST', '/inference', body, {'Content-Type': content_type})
            with lock:
                statuses.append(status)
                if status == 200:
                    latencies.append(elapsed)

    health, stop = [], threading.Event()
    prober = threading.Thread(target=probe_health, args=(port, stop, health))
    prober.start()
    start = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(n_clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    stop.set()
    prober.join()
    return latencies, statuses, wall, health


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('server')
    parser.add_argument('model')
    parser.add_argument('audio')
    parser.add_argument('--requests-per-client', type=int, default=0,
                        help='requests each client sends (default: enough for about 16 per level)')
    parser.add_argument('--threads', type=int, default=2)
    args = parser.parse_args()

    levels = [1, 4, 16]
    server = subprocess.Popen([args.server, '-m', args.model, '-t', str(args.threads), '-ng', '--port', '0',
                               '--queue-size', str(max(levels))],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        for line in server.stdout:
            m = re.search(r'listening at http://127\.0\.0\.1:(\d+)', line)
            if m:
                port = int(m.group(1))
                break
        threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()
        with open(args.audio, 'rb') as f:
            body, content_type = multipart({'temperature_inc': '0', 'response_format': 'json'}, 'sample.wav', f.read())

        idle = [timed(port, 'GET', '/health')[1] for _ in range(200)]
        idle_p50, idle_p99 = percentile(idle, 0.5), percentile(idle, 0.99)
        print(f'idle /health: p50 {idle_p50 * 1e3:.2f} ms, p99 {idle_p99 * 1e3:.2f} ms ({len(idle)} requests)')
        timed(port, 'POST', '/inference', body, {'Content-Type': content_type})  # warm-up
        print('clients  requests  ok  req/s   p50 s   p99 s   /health p50 ms  p99 ms  max ms  p99 vs idle')
        for n in levels:
            per_client = args.requests_per_client or max(1, 16 // n)
            lat, statuses, wall, health = run_level(port, n, per_client, body, content_type)
            ok = statuses.count(200)
            h50, h99, hmax = percentile(health, 0.5), percentile(health, 0.99), max(health)
            print(f'{n:7d}  {len(statuses):8d}  {ok:2d}  {ok / wall:5.2f}  {percentile(lat, 0.5):6.2f}  '
                  f'{percentile(lat, 0.99):6.2f}   {h50 * 1e3:13.2f}  {h99 * 1e3:6.2f}  {hmax * 1e3:6.2f}  '
                  f'{h99 / idle_p99:10.1f}x')
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == '__main__':
    main()
