#!/usr/bin/env python3
"""The bridges through RabbitMQ's MQTT plugin, a broker that hands a retained
message only to a subscription of its exact topic, never to a wildcard one:
a bridge started after the far one hears it online all the same, in either
order, unit data crosses both ways, and a connection across ends with reason
3 when the far bridge is killed. Each case starts a node of its own (its own
name, folders, Erlang cookie, port mapper and ports, all on loopback) with a
user per desk, and stops all of it. One case per run; see desks.py for the
command line (KVOS_RABBITMQ_BIN names the folder of rabbitmq-server and
rabbitmqctl)."""
import os
import socket
import subprocess
import sys
import time

from connections import Connections
from desks import check, free_loopback_port, run_case

# A node takes some 10 s to boot here, longer on a loaded machine.
BOOT_WAIT = 60.0


class RabbitDesks(Connections):
    def broker(self, persistence=False, options=()):
        folder = os.path.join(self.work, "rabbitmq")
        home = os.path.join(folder, "home")
        os.makedirs(home, exist_ok=True)
        self.epmd_port, amqp_port, dist_port, self.port = (free_loopback_port() for _ in range(4))
        config = os.path.join(folder, "rabbitmq.conf")
        with open(config, "w") as f:
            f.write(f"listeners.tcp.default = 127.0.0.1:{amqp_port}\n"
                    f"mqtt.listeners.tcp.default = 127.0.0.1:{self.port}\n"
                    "mqtt.allow_anonymous = false\n")
        plugins = os.path.join(folder, "enabled_plugins")
        with open(plugins, "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        # HOME holds the node's Erlang cookie, which rabbitmqctl reads too.
        self.rabbit_env = dict(os.environ, HOME=home, ERL_EPMD_PORT=str(self.epmd_port),
                               RABBITMQ_NODENAME=f"kvos-{self.name}@localhost",
                               RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_NODE_PORT=str(amqp_port),
                               RABBITMQ_DIST_PORT=str(dist_port),
                               RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}",
                               RABBITMQ_MNESIA_BASE=os.path.join(folder, "mnesia"),
                               RABBITMQ_LOG_BASE=os.path.join(folder, "log"), RABBITMQ_LOGS="-",
                               RABBITMQ_CONFIG_FILE=config, RABBITMQ_ENABLED_PLUGINS_FILE=plugins,
                               RABBITMQ_PID_FILE=os.path.join(folder, "pid"))
        # A port mapper of the case's own, which the case stops: the node
        # would start one that outlives it, and the machine's is shared.
        self.start("epmd", ["epmd", "-port", str(self.epmd_port), "-address", "127.0.0.1"], echo=False)
        self.await_port(self.epmd_port, "epmd")
        started = time.monotonic()
        node = self.start("rabbitmq", [os.path.join(self.rabbit_bin(), "rabbitmq-server")], env=self.rabbit_env,
                          echo=False)
        self.await_port(self.port, "rabbitmq's MQTT listener", node)
        print(f"fact: rabbitmq took {time.monotonic() - started:.1f} s to take MQTT connections", flush=True)
        alpha, beta, desk_a, desk_b = self.titles()
        for desk in (desk_a, desk_b):
            password = f"secret of {desk}"
            with open(os.path.join(self.work, f"{desk}.password"), "w") as f:
                f.write(password + "\n")
            self.rabbitmqctl("add_user", desk, password)
            self.rabbitmqctl("set_permissions", "-p", "/", desk, ".*", ".*", ".*")
        self.broker_process = node
        return node

    @staticmethod
    def rabbit_bin():
        return os.environ.get("KVOS_RABBITMQ_BIN", "/usr/lib/rabbitmq/bin")

    def rabbitmqctl(self, *arguments):
        subprocess.run([os.path.join(self.rabbit_bin(), "rabbitmqctl"), "-q", *arguments], env=self.rabbit_env,
                       check=True, capture_output=True, timeout=BOOT_WAIT)

    @staticmethod
    def await_port(port, what, process=None):
        end = time.monotonic() + BOOT_WAIT
        while time.monotonic() < end and (process is None or process.proc.poll() is None):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise AssertionError(f"{what} did not take connections on port {port}")

    def config(self, desk, exports=(), imports=(), text=None, desk_keys=(), broker_keys=()):
        return super().config(desk, exports, imports, text, desk_keys,
                              (f"password_file = {desk}.password", *broker_keys))

    # ---- cases --------------------------------------------------------------

    def rabbitmq_both_orders(self):
        """Desk A's bridge starts first, so B's hears A's presence only as
        the broker retains it; then A's starts again after B's. Unit data
        crosses both ways each time."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        listen_alpha, listen_beta = self.listener("a", alpha), self.listener("b", beta)
        bridge_a = self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        bridge_b = self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        bridge_b.expect("err", rf"desk {desk_a} is online$")
        bridge_a.expect("err", rf"desk {desk_b} is online$")
        self.unit_data_both_ways(listen_alpha, listen_beta, "A first")

        bridge_a.kill()
        bridge_b.expect("err", rf"desk {desk_a} is offline$")
        bridge_a = self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        bridge_a.expect("err", rf"desk {desk_b} is online$")
        bridge_b.expect("err", rf"desk {desk_a} is online$")
        self.unit_data_both_ways(listen_alpha, listen_beta, "B first")

    def unit_data_both_ways(self, listen_alpha, listen_beta, when):
        alpha, beta, desk_a, desk_b = self.titles()
        check(self.send("a", beta, f"to Beta, {when}") == 0, f"a send from A answers 0 ({when})")
        listen_beta.expect("out", rf'^UnitDataArrival "to Beta, {when}"$')
        check(self.send("b", alpha, f"to Alpha, {when}") == 0, f"a send from B answers 0 ({when})")
        listen_alpha.expect("out", rf'^UnitDataArrival "to Alpha, {when}"$')

    def rabbitmq_far_bridge_killed(self):
        self.far_bridge_killed()


if __name__ == "__main__":
    sys.exit(run_case(RabbitDesks))
