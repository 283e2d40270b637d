"""The bindings restate zelquip.h: each function the Python module and the C#
binding declare is held against the header's prototype (every parameter's
type and the return type), a function of the header that a binding leaves
out must be one it is known to leave out, and each binding's result codes
are the header's, in its order. A change to the header that a binding
misses fails here."""

import ctypes
import os
import re

import zelquip

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "library", "zelquip.h")
CSHARP = os.path.join(HERE, "csharp", "Zelquip.cs")

# Functions a binding does without, and why.
PYTHON_LEAVES_OUT = {
    "zq_version_number": "version() gives the text",
    "zq_query_into": "read_into after write serves",
    "zq_scan": "scan() pulls with zq_scan_next",
}
CSHARP_LEAVES_OUT = {
    "zq_open": "Open is zq_new and zq_connect",
    "zq_read_stream": "Read gives the whole reply",
    "zq_block_data": "the block is found in C#",
    "zq_cancel_withdraw": "a cancel is taken by the next wait",
    "zq_scan": "Scan pulls with zq_scan_next",
}


def header_prototypes():
    """name -> (return type, [parameter types]), types written without names
    and with single spaces ("const char *")."""
    text = open(HEADER).read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    found = {}
    for returned, name, parameters in re.findall(
        r"ZQ_API\s+([\w\s\*]+?)\s*\b(zq_\w+)\s*\(([^)]*)\)\s*;", text
    ):
        kinds = []
        for parameter in parameters.split(","):
            parameter = " ".join(parameter.split())
            if parameter in ("void", ""):
                continue
            # The last word is the parameter's name.
            kind = re.sub(r"\s*\b\w+$", "", parameter)
            kinds.append(" ".join(kind.replace("*", " * ").split()))
        found[name] = (" ".join(returned.replace("*", " * ").split()), kinds)
    return found


def test_the_header_is_read_whole():
    prototypes = header_prototypes()
    assert len(prototypes) >= 28, sorted(prototypes)
    assert prototypes["zq_query"] == (
        "int", ["zq_connection *", "const char *", "void * *", "size_t *", "size_t"])


C_TO_CTYPES = {
    "int": ctypes.c_int,
    "double": ctypes.c_double,
    "size_t": ctypes.c_size_t,
    "const char *": ctypes.c_char_p,
    "void *": ctypes.c_void_p,
    "const void *": ctypes.c_void_p,
    "zq_connection *": ctypes.c_void_p,
    "const zq_connection *": ctypes.c_void_p,
    "zq_scan_session *": ctypes.c_void_p,
    "int *": ctypes.POINTER(ctypes.c_int),
    "size_t *": ctypes.POINTER(ctypes.c_size_t),
    "void * *": ctypes.POINTER(ctypes.c_void_p),
    "const void * *": ctypes.POINTER(ctypes.c_void_p),
    "zq_sink": zelquip._library._SINK,
    "zq_scan_result *": ctypes.POINTER(zelquip._library._ScanResult),
}


def test_the_python_module_declares_what_the_header_says():
    library = zelquip._library._lib
    for name, (returned, parameters) in header_prototypes().items():
        if name in PYTHON_LEAVES_OUT:
            continue
        function = getattr(library, name)
        declared = function.argtypes or []
        assert list(declared) == [C_TO_CTYPES[each] for each in parameters], name
        expected = None if returned == "void" else C_TO_CTYPES[returned]
        assert function.restype == expected, (name, function.restype, returned)


C_TO_CSHARP = {
    "int": {"int"},
    "double": {"double"},
    "size_t": {"UIntPtr"},
    "const char *": {"IntPtr", "byte[]"},
    "void *": {"IntPtr"},
    "const void *": {"IntPtr", "byte[]"},
    "zq_connection *": {"ConnectionHandle", "IntPtr"},
    "const zq_connection *": {"ConnectionHandle"},
    "zq_scan_session *": {"IntPtr"},
    "int *": {"out int"},
    "size_t *": {"out UIntPtr"},
    "void * *": {"out IntPtr"},
    "zq_scan_result *": {"out ScanResult"},
    "void": {"void"},
}


def csharp_declarations():
    text = open(CSHARP).read()
    found = {}
    for returned, name, parameters in re.findall(
        r"\[DllImport\(Lib\)\]\s*internal static extern\s+([\w\[\]]+)\s+(zq_\w+)\s*\(([^)]*)\)\s*;",
        text,
    ):
        kinds = []
        for parameter in parameters.split(","):
            parameter = " ".join(parameter.split())
            if parameter:
                kinds.append(parameter.rsplit(" ", 1)[0])
        found[name] = (returned, kinds)
    return found


def test_the_csharp_binding_declares_what_the_header_says():
    declared = csharp_declarations()
    assert len(declared) >= 20, sorted(declared)
    for name, (returned, parameters) in header_prototypes().items():
        if name in CSHARP_LEAVES_OUT:
            assert name not in declared, f"{name} is declared: take it out of the list"
            continue
        assert name in declared, f"{name} of zelquip.h is missing from Zelquip.cs"
        csharp_returned, csharp_parameters = declared[name]
        assert len(csharp_parameters) == len(parameters), name
        for c_type, csharp_type in zip(parameters, csharp_parameters):
            assert csharp_type in C_TO_CSHARP[c_type], (name, c_type, csharp_type)
        allowed = C_TO_CSHARP[returned] | (
            {"ConnectionHandle"} if returned == "zq_connection *" else set())
        assert csharp_returned in allowed, (name, returned, csharp_returned)


def header_results():
    """The names of the header's results, in order: OK, BAD_ARGUMENT, ..."""
    text = open(HEADER).read()
    start = text.index("enum {")
    return re.findall(r"^\s*ZQ_([A-Z_]+)\b", text[start : text.index("};", start)], re.M)


def test_the_result_codes_are_the_headers():
    names = header_results()
    assert names[0] == "OK" and "DONE" in names
    for number, name in enumerate(names):
        assert getattr(zelquip, name) == number, name
    # C# numbers them by their place in its enum Result, written in words
    # of their own ("BAD_ARGUMENT" is BadArgument).
    text = open(CSHARP).read()
    start = text.index("public enum Result")
    body = text[text.index("{", start) + 1 : text.index("}", start)]
    members = re.findall(r"^\s*(\w+)", body, re.M)
    renamed = {"SYSTEM": "SystemError"}
    expected = [renamed.get(n, "".join(w.capitalize() for w in n.split("_"))) for n in names]
    assert members == expected
