"""Reading bryth's data from Python.

- PeakQueue: the peaks of a running program, live from its queue "brythpeaks".
- read_peaks, read_raw, iter_raw, read_sensors, read_runs: the recording
  files (raw spectra as text or HDF5; HDF5 needs python3-h5py).
- bryth.mqtt.subscribe: the messages the program publishes on an MQTT broker
  (needs python3-paho-mqtt; imported on first use).
"""

from .files import (Peaks, Raw, Sensors, iter_raw, read_peaks, read_raw, read_runs,
                    read_sensors)
from .peakqueue import PeakQueue, QueueOverrun

__all__ = ["PeakQueue", "QueueOverrun", "read_peaks", "read_raw", "iter_raw", "read_sensors",
           "read_runs",
           "Peaks", "Raw", "Sensors", "mqtt"]


def __getattr__(name):
    # bryth.mqtt without an explicit import, and without requiring paho for
    # the rest of the package.
    if name == "mqtt":
        import importlib
        return importlib.import_module(".mqtt", __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
