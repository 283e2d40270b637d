// Checks of the C# binding against instruments on loopback, run by
// library/csharp_test.cpp:
//   mono checks.exe TARGET IDENTITY SILENT UNANSWERING RANGE
// TARGET is a simulator whose WAV:DATA? reply is a block of 1 MiB, with the
// identity IDENTITY, and the only instrument in RANGE; SILENT accepts and
// never replies; UNANSWERING never accepts. Exit status 0 when every check
// holds.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using System.Threading.Tasks;
using Zelquip;

internal static class Checks
{
    // Generous: a cancel ends a wait within milliseconds as a rule, and the
    // waits here would otherwise last a minute.
    private const double AtOnceSeconds = 5.0;

    private static int failures;

    private static void Check(bool holds, string what)
    {
        if (!holds)
        {
            Console.Error.WriteLine("check failed: " + what);
            ++failures;
        }
    }

    private static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (T expected)
        {
            return expected;
        }
        catch (Exception other)
        {
            Check(false, what + ": " + other.GetType().Name + ": " + other.Message);
            return null;
        }
        Check(false, what + ": no exception");
        return null;
    }

    private static int Main(string[] arguments)
    {
        if (arguments.Length != 5)
        {
            Console.Error.WriteLine("usage: checks TARGET IDENTITY SILENT UNANSWERING RANGE");
            return 2;
        }
        string target = arguments[0], identity = arguments[1], silent = arguments[2];
        string unanswering = arguments[3], range = arguments[4];

        string[] parts = Library.Version.Split('.');
        Check(Library.VersionNumber ==
                  int.Parse(parts[0]) * 10000 + int.Parse(parts[1]) * 100 + int.Parse(parts[2]),
              "VersionNumber is Version's");

        using (var scope = Instrument.Open(target, 3.0))
        {
            Check(scope.Query("*IDN?") == identity, "the identity");
            Check(scope.IsOpen && scope.Target == target, "open, to the target as given");

            // The 1 MiB block whole, then again through ReadInto in pieces.
            byte[] whole = scope.QueryRaw("WAV:DATA?");
            Check(whole.Length > (1 << 20), "a block of 1 MiB and its header");
            var pieces = new byte[whole.Length + 100];
            int have = 0, reads = 0;
            bool more = true;
            scope.Write("WAV:DATA?");
            while (more)
            {
                int room = Math.Min(65536, pieces.Length - have);
                have += scope.ReadInto(pieces, have, room, out more);
                ++reads;
            }
            Check(have == whole.Length, "every byte through ReadInto");
            bool same = have == whole.Length;
            for (int i = 0; same && i < have; ++i)
            {
                same = pieces[i] == whole[i];
            }
            Check(same, "the same bytes in the same order");
            Check(reads > 16, "in pieces");

            // A reply larger than the buffer, then a query that drops its rest.
            var small = new byte[10];
            int got = scope.QueryInto("WAV:DATA?", small, 0, small.Length, out more);
            Check(got == 10 && more, "a full buffer, with more to come");
            Check(scope.Query("*IDN?") == identity, "the rest dropped, the next reply its own");
            Throws<ArgumentOutOfRangeException>(() => scope.ReadInto(small, 5, 6, out more),
                                                "a range outside the buffer");
        }

        // A timeout is an exception of its kind, within the limit.
        using (var quiet = Instrument.Open(silent, 0.5))
        {
            var clock = Stopwatch.StartNew();
            var timeout = Throws<InstrumentTimeoutException>(() => quiet.Query("*IDN?"), "a timeout");
            Check(clock.Elapsed.TotalSeconds < AtOnceSeconds, "within the limit");
            Check(timeout != null && timeout.Result == Result.Timeout &&
                      timeout.Message == "no reply within 0.5 s",
                  "the timeout's words: " + (timeout != null ? timeout.Message : ""));
        }

        // Cancel from a Task: a query, and a connect.
        using (var quiet = Instrument.Open(silent, 60))
        {
            var clock = Stopwatch.StartNew();
            Task canceller = Task.Run(() => { Thread.Sleep(200); quiet.Cancel(); });
            Throws<InstrumentCancelledException>(() => quiet.Query("*IDN?"), "a cancelled query");
            canceller.Wait();
            Check(clock.Elapsed.TotalSeconds < AtOnceSeconds, "the query ended at once");
        }
        // Dispose from a Task ends a query as a cancel does.
        {
            var quiet = Instrument.Open(silent, 60);
            var clock = Stopwatch.StartNew();
            Task disposer = Task.Run(() => { Thread.Sleep(200); quiet.Dispose(); });
            Throws<InstrumentCancelledException>(() => quiet.Query("*IDN?"), "a disposed query");
            disposer.Wait();
            Check(clock.Elapsed.TotalSeconds < AtOnceSeconds, "the disposed query ended at once");
        }
        using (var never = new Instrument(unanswering, 60))
        {
            var clock = Stopwatch.StartNew();
            Task canceller = Task.Run(() => { Thread.Sleep(200); never.Cancel(); });
            Throws<InstrumentCancelledException>(() => never.Connect(), "a cancelled connect");
            canceller.Wait();
            Check(clock.Elapsed.TotalSeconds < AtOnceSeconds, "the connect ended at once");
            Check(!never.IsOpen, "not open");
        }

        // Failures of their kinds.
        var bad = Throws<ZelquipException>(() => Instrument.Open("a:b:c"), "a bad address");
        Check(bad != null && bad.Result == Result.BadAddress, "BadAddress");
        Throws<ArgumentException>(() => Instrument.Open("scope\0lab"), "a NUL in the target");

        // The scan: the one instrument of the range, in a foreach.
        var found = new List<Found>();
        foreach (Found each in Library.Scan(range, 0.5))
        {
            found.Add(each);
        }
        Check(found.Count == 1, "one instrument in the range, found " + found.Count);
        Check(found.Count == 1 && found[0].Identity == identity && found[0].Error == "",
              "its identity");
        using (var stop = new CancellationTokenSource())
        {
            stop.Cancel();
            Throws<OperationCanceledException>(() =>
            {
                foreach (Found each in Library.Scan(range, 0.5, 0, stop.Token))
                {
                }
            }, "a scan cancelled by its token");
        }
        var wrong = Throws<ZelquipException>(() =>
        {
            foreach (Found each in Library.Scan("127.0.0.0/8"))
            {
            }
        }, "a range too large");
        Check(wrong != null && wrong.Result == Result.BadAddress, "BadAddress for the range");

        if (failures != 0)
        {
            return 1;
        }
        Console.WriteLine("every check holds");
        return 0;
    }
}
