import subprocess
import sys
import warnings

import pytest

import bryth

FILL = ["1529.87126", "1550.5"]
FILL_BYTES = len("1529.87126 1550.5 ") + 1 + 2  # the peak text, its blank, "\n" and its blank
RING = 999_999


@pytest.fixture(autouse=True)
def overruns_are_errors():
    # Nothing may be reported as lost unless a test expects it.
    with warnings.catch_warnings():
        warnings.simplefilter("error", bryth.QueueOverrun)
        yield


def test_two_readers_each_get_every_record_in_order(writer):
    w = writer("brythpeaks")
    eager, lazy = bryth.PeakQueue(timeout=5), bryth.PeakQueue(timeout=5)
    sent = [["1529.87126", "1550.5"], [], ["1.23456789e+09"], ["1550.12346", "1560", "1570.5"]]
    seen_eager = []
    for values in sent:
        w.send("rec " + " ".join(values))
        seen_eager.append(eager.get(timeout=5))
    expected = [[float(v) for v in values] for values in sent]
    assert seen_eager == expected
    # The second reader did not read meanwhile; the first took nothing from it.
    assert lazy.read() == expected
    assert eager.read() == [] and lazy.read() == []


def test_attaching_skips_earlier_records_and_completes_a_started_one(writer):
    w = writer("brythpartial")
    w.send("rec 1.5")
    w.send("text 2.5 3.5")  # the reader attaches between the two messages of a record
    reader = bryth.PeakQueue(timeout=5, queue="brythpartial")
    assert reader.read() == []
    w.send("newline")
    w.send("rec 4.5")
    assert reader.read() == [[2.5, 3.5], [4.5]]


def test_a_reader_nearly_a_ring_behind_loses_nothing(writer):
    w = writer("brythfull")
    reader = bryth.PeakQueue(timeout=5, queue="brythfull")
    count = (RING - 100) // FILL_BYTES
    w.send("fill %d %s" % (count, " ".join(FILL)))
    records = reader.read()
    assert len(records) == count
    assert all(r == [1529.87126, 1550.5] for r in records)
    assert reader.overruns == 0


@pytest.mark.parametrize("mode", ["warn", "raise"])
def test_a_writer_that_laps_the_reader_is_reported(writer, mode):
    w = writer("brythlap" + mode)
    reader = bryth.PeakQueue(timeout=5, queue="brythlap" + mode, on_overrun=mode)
    w.send("fill 10 " + " ".join(FILL))
    assert len(reader.read()) == 10
    stored = w.send("fill %d %s" % (RING // FILL_BYTES + 5000, " ".join(FILL)))
    w.send("rec 7.25")
    stored += len("7.25 ") + 1 + 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", bryth.QueueOverrun)
        if mode == "raise":
            with pytest.raises(bryth.QueueOverrun) as raised:
                reader.read()
            report = raised.value
            records = reader.read()  # what came with the report
        else:
            records = reader.read()
            assert len(caught) == 1
            report = caught[0].message
    assert isinstance(report, bryth.QueueOverrun)
    # The ring holds the newest RING bytes at most; exactly one ring is gone.
    assert report.lost_bytes == RING == reader.lost_bytes
    assert abs(report.lost_records - RING / FILL_BYTES) < 2
    assert reader.overruns == 1
    # Reading resumes at the first whole record and ends with the newest one.
    assert records[-1] == [7.25]
    assert all(r == [1529.87126, 1550.5] for r in records[:-1])
    assert (stored - RING) // FILL_BYTES - 1 <= len(records) <= (stored - RING) // FILL_BYTES + 1
    # And goes on normally.
    w.send("rec 8.5")
    assert reader.read() == [[8.5]]
    assert reader.overruns == 1


def test_no_queue_gives_a_timeout_naming_it():
    with pytest.raises(TimeoutError, match="brythnone"):
        bryth.PeakQueue(timeout=0.3, queue="brythnone")


def test_one_malformed_record_keeps_the_good_records_of_its_batch(writer):
    w = writer("brythbad")
    reader = bryth.PeakQueue(timeout=5, queue="brythbad")
    w.send("rec 1.5")
    w.send("rec 2.5 x")
    w.send("rec 3.5")
    with pytest.raises(ValueError, match="1 malformed peaks record.*'2.5 x'"):
        reader.read()
    assert reader.read() == [[1.5], [3.5]]
    w.send("rec 4.5")
    assert reader.get(timeout=5) == [4.5]


def test_a_restarted_writer_is_found_while_another_process_maps_the_old_queue(writer):
    first = writer("brythrestart")
    # Another process named like the writer keeps the first queue mapped.
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys\n"
         "from bryth import _shmcourier\n"
         "print(_shmcourier.connect('queue_writer', 'brythrestart'), flush=True)\n"
         "sys.stdin.read()\n",
         "bryth-holder"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "0"
        first.close()
        second = writer("brythrestart")
        reader = bryth.PeakQueue(timeout=5, queue="brythrestart")
        second.send("rec 7.5")
        assert reader.get(timeout=5) == [7.5]
    finally:
        holder.stdin.close()
        holder.wait(10)
