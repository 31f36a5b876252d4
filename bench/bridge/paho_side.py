#!/usr/bin/python3
"""The paho side of the bridge benchmark: a QoS 1 publisher or subscriber
on the broker the bridges use, its texts stamped like the bridge's
(`SENDER SEQUENCE SECONDS` padded to 64 characters, on time.monotonic()).

  paho_side.py sub PORT TOPIC COUNT    "ready" once subscribed, then one line
                                       of JSON when COUNT came (or 30 s passed)
  paho_side.py pub PORT TOPIC COUNT INFLIGHT GAP_MS
                                       publishes COUNT texts, at most INFLIGHT
                                       unacknowledged, GAP_MS apart (0: at once);
                                       one line of JSON once all are acknowledged
"""
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt

TEXT_LENGTH = 64


def connected(name, port):
    client = mqtt.Client(client_id=name, protocol=mqtt.MQTTv311)
    up = threading.Event()
    client.on_connect = lambda *_: up.set()
    client.connect("127.0.0.1", port, keepalive=60)
    client.loop_start()
    if not up.wait(10):
        sys.exit(f"{name}: not connected")
    return client


def subscribe(port, topic, count):
    arrivals, latencies = [], []
    done, subscribed = threading.Event(), threading.Event()

    def on_message(_client, _data, message):
        at = time.monotonic()
        _sender, _sequence, sent = message.payload.split(b" ", 3)[:3]
        arrivals.append(at)
        latencies.append((at - float(sent)) * 1000)
        if len(arrivals) >= count:
            done.set()

    client = connected(f"bench-sub-{port}", port)
    client.on_message = on_message
    client.on_subscribe = lambda *_: subscribed.set()
    client.subscribe(topic, qos=1)
    subscribed.wait(10)
    print("ready", flush=True)
    done.wait(30)
    client.disconnect()
    client.loop_stop()
    print(json.dumps(dict(received=len(arrivals), first=arrivals[0] if arrivals else 0,
                          last=arrivals[-1] if arrivals else 0, latency_ms=latencies)), flush=True)


def publish(port, topic, count, inflight, gap_ms):
    client = connected(f"bench-pub-{port}", port)
    client.max_inflight_messages_set(inflight)
    acknowledged = threading.Semaphore(0)
    client.on_publish = lambda *_: acknowledged.release()
    start = time.monotonic()
    for sequence in range(count):
        text = f"0 {sequence} {time.monotonic():.9f} ".ljust(TEXT_LENGTH, "x")
        client.publish(topic, text, qos=1)
        if gap_ms:
            time.sleep(gap_ms / 1000)
    for _ in range(count):
        acknowledged.acquire(timeout=30)
    end = time.monotonic()
    client.disconnect()
    client.loop_stop()
    print(json.dumps(dict(start=start, end=end)), flush=True)


if __name__ == "__main__":
    mode, port, topic, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if mode == "sub":
        subscribe(port, topic, count)
    else:
        publish(port, topic, count, int(sys.argv[5]), int(sys.argv[6]))
