// Identifies the instruments it is given: one line each, the target and its
// identity, or the target and why there is none. Exit status 1 when any
// target gave no identity.
//
//   mono identify.exe scope-3.lab 192.0.2.10:18610
using System;
using Zelquip;

internal static class Identify
{
    private static int Main(string[] targets)
    {
        if (targets.Length == 0)
        {
            Console.Error.WriteLine("usage: identify TARGET...");
            return 2;
        }
        int status = 0;
        foreach (string target in targets)
        {
            try
            {
                using (var scope = Instrument.Open(target, 3.0))
                {
                    Console.WriteLine("{0}\t{1}", target, scope.Query("*IDN?"));
                }
            }
            catch (ZelquipException failure)
            {
                Console.WriteLine("{0}\terror: {1}", target, failure.Message);
                status = 1;
            }
        }
        return status;
    }
}
