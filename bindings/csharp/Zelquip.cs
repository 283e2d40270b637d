// Zelquip for C#: a thin P/Invoke binding of the zelquip library. Mono on
// Linux (Zelquip.dll.config maps the library to libzelquip.so.1) and .NET
// on Windows (zelquip.dll beside the program, or on PATH).
//
//   using (var scope = Zelquip.Instrument.Open("scope-3.lab", 3.0))
//       Console.WriteLine(scope.Query("*IDN?"));
//
// Failures are exceptions (ZelquipException and its kinds) carrying the
// library's result and its words. Text is Latin-1: each byte one char, so
// nothing an instrument sends is lost or refused.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Zelquip
{
    /// <summary>The library's results, as zelquip.h numbers them.</summary>
    public enum Result
    {
        Ok = 0,
        BadArgument,
        BadAddress,
        UnknownHost,
        NoConnection,
        Timeout,
        Closed,
        Protocol,
        TooLong,
        Cancelled,
        NoMemory,
        SystemError,
        More,
        Done,
    }

    /// <summary>A call of the library failed.</summary>
    public class ZelquipException : Exception
    {
        public ZelquipException(Result result, string message) : base(message)
        {
            Result = result;
        }

        public Result Result { get; private set; }

        internal static ZelquipException Of(Result result, string words)
        {
            string message = string.IsNullOrEmpty(words) ? Library.ResultText(result) : words;
            switch (result)
            {
                case Result.Timeout:
                    return new InstrumentTimeoutException(message);
                case Result.Cancelled:
                    return new InstrumentCancelledException(message);
                case Result.NoConnection:
                case Result.UnknownHost:
                case Result.Closed:
                    return new InstrumentConnectionException(result, message);
                default:
                    return new ZelquipException(result, message);
            }
        }
    }

    /// <summary>No reply (or no answer) within the timeout.</summary>
    public class InstrumentTimeoutException : ZelquipException
    {
        public InstrumentTimeoutException(string message) : base(Result.Timeout, message) { }
    }

    /// <summary>Refused, unreachable, unknown, or closed by the instrument.</summary>
    public class InstrumentConnectionException : ZelquipException
    {
        public InstrumentConnectionException(Result result, string message) : base(result, message) { }
    }

    /// <summary>Cancel() ended the wait.</summary>
    public class InstrumentCancelledException : ZelquipException
    {
        public InstrumentCancelledException(string message) : base(Result.Cancelled, message) { }
    }

    /// <summary>One address of a scan that accepted a connection.</summary>
    public sealed class Found
    {
        internal Found(string address, string identity, string error, long milliseconds)
        {
            Address = address;
            Identity = identity;
            Error = error;
            Milliseconds = milliseconds;
        }

        public string Address { get; private set; }
        /// <summary>The reply's first line; null when there is none.</summary>
        public string Identity { get; private set; }
        /// <summary>Why there is no identity; "" when identified.</summary>
        public string Error { get; private set; }
        public long Milliseconds { get; private set; }
    }

    /// <summary>The connection's handle: zq_close when it is let go.</summary>
    public sealed class ConnectionHandle : SafeHandle
    {
        public ConnectionHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        protected override bool ReleaseHandle()
        {
            Native.zq_close(handle);
            return true;
        }
    }

    /// <summary>What the library is, and what is not one instrument's.</summary>
    public static class Library
    {
        /// <summary>"0.2.0".</summary>
        public static string Version
        {
            get { return Text.FromC(Native.zq_version()); }
        }

        /// <summary>10000 * major + 100 * minor + patch.</summary>
        public static int VersionNumber
        {
            get { return Native.zq_version_number(); }
        }

        public static string ResultText(Result result)
        {
            return Text.FromC(Native.zq_result_text((int)result));
        }

        /// <summary>Every address of `range` ("192.0.2.0/24", or one address)
        /// that accepted a connection, in address order, as the scan finds
        /// them. Leaving the loop early ends the scan; so does `cancel`.</summary>
        public static IEnumerable<Found> Scan(string range, double timeoutSeconds = 1.0,
                                              int parallel = 0,
                                              CancellationToken cancel = default(CancellationToken))
        {
            int made;
            IntPtr session = Native.zq_scan_start(Text.ToC(range, "range"), timeoutSeconds, parallel,
                                                  out made);
            if (session == IntPtr.Zero)
            {
                throw ZelquipException.Of((Result)made, Library.ResultText((Result)made) + ": " + range);
            }
            try
            {
                // The registration goes before the session: a cancel never
                // reaches a session that has been freed.
                using (cancel.Register(() => Native.zq_scan_cancel(session)))
                {
                    for (;;)
                    {
                        Native.ScanResult row;
                        Result result = (Result)Native.zq_scan_next(session, out row);
                        if (result == Result.Done)
                        {
                            yield break;
                        }
                        if (result == Result.Cancelled && cancel.IsCancellationRequested)
                        {
                            throw new OperationCanceledException(cancel);
                        }
                        if (result != Result.Ok)
                        {
                            throw ZelquipException.Of(result, Library.ResultText(result) + ": " + range);
                        }
                        yield return new Found(Text.FromC(row.address),
                                               row.identity == IntPtr.Zero ? null : Text.FromC(row.identity),
                                               Text.FromC(row.error), row.milliseconds);
                    }
                }
            }
            finally
            {
                Native.zq_scan_end(session);
            }
        }
    }

    /// <summary>A connection to one instrument. One call at a time (calls
    /// from several threads take turns); Cancel() from any thread.</summary>
    public sealed class Instrument : IDisposable
    {
        private readonly ConnectionHandle connection;

        /// <summary>A connection to `target` ("host", "host:port", an IPv4
        /// or IPv6 address, "[2001:db8::5]:18610"; port 1861 when none is
        /// given), not yet connected: Connect() connects it, and Cancel()
        /// from another thread ends that at once.</summary>
        public Instrument(string target, double timeoutSeconds = 3.0)
        {
            int made;
            connection = Native.zq_new(Text.ToC(target, "target"), timeoutSeconds, out made);
            if (connection.IsInvalid)
            {
                throw ZelquipException.Of((Result)made, Library.ResultText((Result)made) + ": " + target);
            }
        }

        /// <summary>A connection to `target`, connected.</summary>
        public static Instrument Open(string target, double timeoutSeconds = 3.0)
        {
            var made = new Instrument(target, timeoutSeconds);
            try
            {
                made.Connect();
            }
            catch
            {
                made.Dispose();
                throw;
            }
            return made;
        }

        public void Connect()
        {
            Check(Native.zq_connect(connection));
        }

        public string Target
        {
            get { return Text.FromC(Native.zq_target(connection)); }
        }

        public bool IsOpen
        {
            get { return Native.zq_is_open(connection) == 1; }
        }

        /// <summary>The limit on each wait, in seconds.</summary>
        public double Timeout
        {
            get { return Native.zq_timeout(connection); }
            set { Check(Native.zq_set_timeout(connection, value)); }
        }

        /// <summary>Ends the wait under way at once (or the next one).</summary>
        public void Cancel()
        {
            Native.zq_cancel(connection);
        }

        public void Reopen()
        {
            Check(Native.zq_reopen(connection));
        }

        public void WriteRaw(byte[] data)
        {
            if (data == null)
            {
                throw new ArgumentNullException("data");
            }
            Check(Native.zq_write(connection, data, (UIntPtr)data.Length));
        }

        /// <summary>Sends a command; a line feed is added when it has none.</summary>
        public void Write(string command)
        {
            byte[] bytes = Text.ToBytes(command.EndsWith("\n") ? command : command + "\n");
            WriteRaw(bytes);
        }

        /// <summary>The next reply, whole.</summary>
        public byte[] ReadRaw()
        {
            IntPtr reply;
            UIntPtr length;
            Check(Native.zq_read(connection, out reply, out length, UIntPtr.Zero));
            return Take(reply, length);
        }

        /// <summary>The next reply as text, without its line end.</summary>
        public string Read()
        {
            return Text.Line(ReadRaw());
        }

        public byte[] QueryRaw(string command)
        {
            IntPtr reply;
            UIntPtr length;
            Check(Native.zq_query(connection, Text.ToC(command, "command"), out reply, out length,
                                  UIntPtr.Zero));
            return Take(reply, length);
        }

        /// <summary>Sends `command` and gives its reply as text, without its
        /// line end.</summary>
        public string Query(string command)
        {
            return Text.Line(QueryRaw(command));
        }

        /// <summary>Reads the reply's next bytes into buffer[offset ..
        /// offset + count): the number stored. `more` is true when the
        /// buffer is full and bytes of the same reply remain, which the next
        /// read goes on with.</summary>
        public int ReadInto(byte[] buffer, int offset, int count, out bool more)
        {
            return Into(null, buffer, offset, count, out more);
        }

        /// <summary>Sends `command`, then reads its reply as ReadInto.</summary>
        public int QueryInto(string command, byte[] buffer, int offset, int count, out bool more)
        {
            return Into(Text.ToC(command, "command"), buffer, offset, count, out more);
        }

        public void Dispose()
        {
            // A call waiting on another thread ends first: the handle is let
            // go once it has returned.
            if (!connection.IsClosed)
            {
                Native.zq_cancel(connection);
            }
            connection.Dispose();
        }

        private int Into(byte[] command, byte[] buffer, int offset, int count, out bool more)
        {
            if (buffer == null)
            {
                throw new ArgumentNullException("buffer");
            }
            if (offset < 0 || count < 0 || offset > buffer.Length - count)
            {
                throw new ArgumentOutOfRangeException("count", "the range is not inside the buffer");
            }
            GCHandle pinned = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try
            {
                IntPtr at = IntPtr.Add(pinned.AddrOfPinnedObject(), offset);
                UIntPtr length;
                int result = command == null
                    ? Native.zq_read_into(connection, at, (UIntPtr)count, out length)
                    : Native.zq_query_into(connection, command, at, (UIntPtr)count, out length);
                more = result == (int)Result.More;
                if (!more)
                {
                    Check(result);
                }
                return (int)length;
            }
            finally
            {
                pinned.Free();
            }
        }

        private void Check(int result)
        {
            if (result != (int)Result.Ok)
            {
                string text;
                try
                {
                    text = Text.FromC(Native.zq_error_text(connection));
                }
                catch (ObjectDisposedException)
                {
                    // Dispose() on another thread ended the call: the
                    // connection's words went with it.
                    text = "the connection was disposed while the call waited";
                }
                throw ZelquipException.Of((Result)result, text);
            }
        }

        private static byte[] Take(IntPtr reply, UIntPtr length)
        {
            try
            {
                var bytes = new byte[(long)(ulong)length];
                if (bytes.Length > 0)
                {
                    Marshal.Copy(reply, bytes, 0, bytes.Length);
                }
                return bytes;
            }
            finally
            {
                Native.zq_free(reply);
            }
        }
    }

    /// <summary>Latin-1 both ways, and C's strings.</summary>
    internal static class Text
    {
        internal static byte[] ToBytes(string text)
        {
            var bytes = new byte[text.Length];
            for (int i = 0; i < text.Length; ++i)
            {
                if (text[i] > '\u00ff')
                {
                    throw new ArgumentException("a character past Latin-1: " + text);
                }
                bytes[i] = (byte)text[i];
            }
            return bytes;
        }

        /// <summary>NUL-terminated, for the library; a NUL inside is refused.</summary>
        internal static byte[] ToC(string text, string what)
        {
            if (text == null)
            {
                throw new ArgumentNullException(what);
            }
            if (text.IndexOf('\0') >= 0)
            {
                throw new ArgumentException("the " + what + " holds a NUL character", what);
            }
            byte[] bytes = ToBytes(text);
            Array.Resize(ref bytes, bytes.Length + 1);
            return bytes;
        }

        internal static string FromBytes(byte[] bytes, int count)
        {
            var chars = new char[count];
            for (int i = 0; i < count; ++i)
            {
                chars[i] = (char)bytes[i];
            }
            return new string(chars);
        }

        internal static string FromC(IntPtr text)
        {
            if (text == IntPtr.Zero)
            {
                return "";
            }
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
            {
                ++length;
            }
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return FromBytes(bytes, length);
        }

        /// <summary>A reply as text without its line end.</summary>
        internal static string Line(byte[] reply)
        {
            int count = reply.Length;
            if (count > 0 && reply[count - 1] == (byte)'\n')
            {
                --count;
                if (count > 0 && reply[count - 1] == (byte)'\r')
                {
                    --count;
                }
            }
            return FromBytes(reply, count);
        }
    }

    internal static class Native
    {
        private const string Lib = "zelquip";

        [StructLayout(LayoutKind.Sequential)]
        internal struct ScanResult
        {
            public IntPtr address;
            public IntPtr identity;
            public IntPtr error;
            public long milliseconds;
        }

        [DllImport(Lib)] internal static extern IntPtr zq_version();
        [DllImport(Lib)] internal static extern int zq_version_number();
        [DllImport(Lib)] internal static extern IntPtr zq_result_text(int result);
        [DllImport(Lib)] internal static extern ConnectionHandle zq_new(byte[] target, double timeoutSeconds,
                                                                     out int result);
        [DllImport(Lib)] internal static extern int zq_connect(ConnectionHandle c);
        [DllImport(Lib)] internal static extern void zq_close(IntPtr c);
        [DllImport(Lib)] internal static extern int zq_set_timeout(ConnectionHandle c, double seconds);
        [DllImport(Lib)] internal static extern double zq_timeout(ConnectionHandle c);
        [DllImport(Lib)] internal static extern int zq_reopen(ConnectionHandle c);
        [DllImport(Lib)] internal static extern int zq_is_open(ConnectionHandle c);
        [DllImport(Lib)] internal static extern IntPtr zq_target(ConnectionHandle c);
        [DllImport(Lib)] internal static extern int zq_write(ConnectionHandle c, byte[] data, UIntPtr length);
        [DllImport(Lib)] internal static extern int zq_read(ConnectionHandle c, out IntPtr reply,
                                                          out UIntPtr length, UIntPtr maxBytes);
        [DllImport(Lib)] internal static extern int zq_query(ConnectionHandle c, byte[] command,
                                                           out IntPtr reply, out UIntPtr length,
                                                           UIntPtr maxBytes);
        [DllImport(Lib)] internal static extern int zq_read_into(ConnectionHandle c, IntPtr buffer,
                                                               UIntPtr capacity, out UIntPtr length);
        [DllImport(Lib)] internal static extern int zq_query_into(ConnectionHandle c, byte[] command,
                                                                IntPtr buffer, UIntPtr capacity,
                                                                out UIntPtr length);
        [DllImport(Lib)] internal static extern int zq_cancel(ConnectionHandle c);
        [DllImport(Lib)] internal static extern IntPtr zq_error_text(ConnectionHandle c);
        [DllImport(Lib)] internal static extern void zq_free(IntPtr p);
        [DllImport(Lib)] internal static extern IntPtr zq_scan_start(byte[] range, double timeoutSeconds,
                                                                   int parallel, out int result);
        [DllImport(Lib)] internal static extern int zq_scan_next(IntPtr session, out ScanResult result);
        [DllImport(Lib)] internal static extern int zq_scan_cancel(IntPtr session);
        [DllImport(Lib)] internal static extern void zq_scan_end(IntPtr session);
    }
}
