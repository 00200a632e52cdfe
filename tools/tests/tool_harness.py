"""Helpers of the tools' end-to-end tests: a private network namespace to run
in, and one receiver and one sender run side by side."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def enter_private_network(marker, name):
    """Runs the calling script again under scripts/netns-run, unless the
    environment variable `marker` says this already is that run; there, checks
    that loopback is the only interface (`name` prefixes the refusal)."""
    if os.environ.get(marker):
        # A namespace fresh from netns-run holds the loopback interface alone.
        with open("/proc/net/dev") as f:
            interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
        if interfaces != ["lo"]:
            sys.exit("%s: not in a private network namespace" % name)
        return
    env = dict(os.environ, **{marker: "1"})
    netns_run = os.path.join(ROOT, "scripts", "netns-run")
    os.execve(netns_run, [netns_run, sys.executable] + sys.argv, env)


def run_receiver_and_sender(receive_command, send_command, timeout=40):
    """Starts the receiver, runs the sender to its end, waits for the receiver
    to end and returns what it printed on stdout.  Exits the test when either
    fails or outlives `timeout` seconds."""
    receiver = subprocess.Popen(receive_command, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    try:
        sender = subprocess.run(send_command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout)
        out, err = receiver.communicate(timeout=timeout)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    if sender.returncode != 0:
        sys.exit("kesp-send failed (%d): %s" % (sender.returncode, sender.stderr.decode()))
    if receiver.returncode != 0:
        sys.exit("kesp-receive failed (%d): %s" % (receiver.returncode, err.decode()))
    return out
