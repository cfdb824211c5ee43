#!/usr/bin/env python3
# 64 idle keep-alive connections beside one active client against a service on
# 127.0.0.1:19382 (start it first): errors and p50/p99 of 500 "health" calls.
import socket, time, http.client, statistics
P=19382
idle=[]
for i in range(64):
    s=socket.create_connection(("127.0.0.1",P)); s.sendall(b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"); s.recv(4096); idle.append(s)
lat=[]; errors=0
c=http.client.HTTPConnection("127.0.0.1",P,timeout=10)
for i in range(500):
    t=time.perf_counter()
    try:
        c.request("POST","/rpc",'{"jsonrpc":"2.0","id":1,"method":"health"}',{"Content-Type":"application/json"}); r=c.getresponse(); r.read()
        if r.status!=200: errors+=1
    except Exception: errors+=1; c=http.client.HTTPConnection("127.0.0.1",P,timeout=10)
    lat.append((time.perf_counter()-t)*1000)
lat.sort()
print(f"64 idle keep-alive + 1 active: 500 requests, errors {errors}, p50 {lat[250]:.2f} ms, p99 {lat[495]:.2f} ms")
t=time.perf_counter(); s=socket.create_connection(("127.0.0.1",P)); s.sendall(b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"); s.recv(4096)
print(f"new connection beside them: {(time.perf_counter()-t)*1000:.2f} ms")
