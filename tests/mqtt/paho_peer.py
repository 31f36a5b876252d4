#!/usr/bin/python3
"""A second MQTT client for the broker tests, on the packaged paho library.

  paho_peer.py sub PORT USER PASSWORD TOPIC COUNT
      prints "ready" once subscribed at QoS 1, then "QOS PAYLOAD" for each of
      COUNT messages; exits 1 when they do not come within 10 s.
  paho_peer.py pub PORT USER PASSWORD TOPIC QOS PAYLOAD...
      publishes each payload and waits for its acknowledgement.
"""

import sys
import threading

import paho.mqtt.client as mqtt


def connected_client(port, user, password):
    client = mqtt.Client(protocol=mqtt.MQTTv311)
    client.username_pw_set(user, password)
    ready = threading.Event()
    client.on_connect = lambda c, u, f, rc: ready.set() if rc == 0 else sys.exit(f"CONNACK {rc}")
    client.connect("127.0.0.1", int(port))
    client.loop_start()
    if not ready.wait(10):
        sys.exit("no CONNACK")
    return client


def subscribe(port, user, password, topic, count):
    client = connected_client(port, user, password)
    received, done = [], threading.Event()

    def on_message(_client, _userdata, message):
        received.append(message)
        print(message.qos, message.payload.decode(), flush=True)
        if len(received) == int(count):
            done.set()

    client.on_message = on_message
    client.on_subscribe = lambda *args: print("ready", flush=True)
    client.subscribe(topic, qos=1)
    ok = done.wait(10)
    client.disconnect()
    client.loop_stop()
    return 0 if ok else 1


def publish(port, user, password, topic, qos, *payloads):
    client = connected_client(port, user, password)
    for payload in payloads:
        client.publish(topic, payload, qos=int(qos)).wait_for_publish()
    client.disconnect()
    client.loop_stop()
    return 0


if __name__ == "__main__":
    command, *arguments = sys.argv[1:]
    sys.exit({"sub": subscribe, "pub": publish}[command](*arguments))
