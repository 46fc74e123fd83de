"""Simulated embedded target for the korvex link tests.

Layers, each usable on its own:
  reactor   select() loop over file descriptors and timers
  wire      0xAD host packet format: checksum, framing, escaping, splitting
  memory    sparse target memory loaded from files
  faults    injected misbehaviour of outgoing replies
  hosttarget  the host memory protocol and the service flow 0xFD
  services  the service commands of flow 0xFD (files, parameters, blobs)
  ptylink   a front end that serves a target on a pseudo-terminal
  control   line commands on standard input that steer the fake
"""
