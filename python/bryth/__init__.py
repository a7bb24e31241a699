"""Reading bryth's data from Python.

- PeakQueue: the peaks of a running program, live from its queue "brythpeaks".
- read_peaks, read_raw, read_sensors: the recording files.
- bryth.mqtt.subscribe: the messages the program publishes on an MQTT broker
  (needs python3-paho-mqtt; imported on first use).
"""

from .files import Peaks, Raw, Sensors, read_peaks, read_raw, read_sensors
from .peakqueue import PeakQueue, QueueOverrun

__all__ = ["PeakQueue", "QueueOverrun", "read_peaks", "read_raw", "read_sensors",
           "Peaks", "Raw", "Sensors", "mqtt"]


def __getattr__(name):
    # bryth.mqtt without an explicit import, and without requiring paho for
    # the rest of the package.
    if name == "mqtt":
        import importlib
        return importlib.import_module(".mqtt", __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
