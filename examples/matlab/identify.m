% identify.m - ask instruments who they are, and find them, through the
% zelquip library from MATLAB (loadlibrary and calllib).
%
%   identify('scope-3.lab')                 % one instrument
%   identify('192.0.2.10:18610', '192.0.2.0/29')
%
% The first argument is a target ("host", "host:port", an address); the
% second, if given, a range to scan. The library and its header must be on
% the path: zelquip.dll and zelquip.h from the Windows zip, or
% libzelquip.so.1 (libzelquip1) and /usr/include/zelquip.h (libzelquip-dev)
% on Linux.
%
% This file cannot be run where zelquip is built and tested (there is no
% MATLAB there): it shows the calls and the types they take, as the
% manual page zelquip(3) describes them under "LabVIEW and MATLAB".
function identify(target, range)
    if ~libisloaded('zelquip')
        if ispc
            loadlibrary('zelquip', 'zelquip.h');
        else
            loadlibrary('libzelquip.so.1', 'zelquip.h', 'alias', 'zelquip');
        end
    end
    cleanup = onCleanup(@() unloadlibrary('zelquip'));
    ZQ_OK = 0; ZQ_MORE = 12; ZQ_DONE = 13;
    fprintf('zelquip library %s (%d)\n', calllib('zelquip', 'zq_version'), ...
            calllib('zelquip', 'zq_version_number'));

    % Open: the connection is a pointer that MATLAB keeps as a lib.pointer.
    result = libpointer('int32Ptr', 0);
    c = calllib('zelquip', 'zq_open', target, 3.0, result);
    if isNull(c)
        error('cannot open %s: %s', target, calllib('zelquip', 'zq_result_text', result.Value));
    end
    closer = onCleanup(@() calllib('zelquip', 'zq_close', c));

    % Query into a buffer that MATLAB sizes: a uint8 array of 4096 bytes,
    % and the number stored (size_t: a pointer-sized unsigned integer).
    buffer = libpointer('uint8Ptr', zeros(1, 4096, 'uint8'));
    length = libpointer('uint64Ptr', 0);
    status = calllib('zelquip', 'zq_query_into', c, '*IDN?', buffer, 4096, length);
    if status ~= ZQ_OK && status ~= ZQ_MORE
        error('%s: %s', target, calllib('zelquip', 'zq_error_text', c));
    end
    reply = char(buffer.Value(1:double(length.Value)));
    fprintf('%s: %s\n', target, strtrim(reply));

    % A long reply (a waveform) in pieces: ZQ_MORE while bytes remain.
    samples = zeros(1, 0, 'uint8');
    status = calllib('zelquip', 'zq_query_into', c, 'WAV:DATA?', buffer, 4096, length);
    while status == ZQ_MORE || status == ZQ_OK
        samples = [samples, buffer.Value(1:double(length.Value))]; %#ok<AGROW>
        if status == ZQ_OK
            break
        end
        status = calllib('zelquip', 'zq_read_into', c, buffer, 4096, length);
    end
    fprintf('WAV:DATA? gave %d bytes\n', numel(samples));

    % Scan a range without a callback: start, next until ZQ_DONE, end.
    if nargin > 1
        made = libpointer('int32Ptr', 0);
        s = calllib('zelquip', 'zq_scan_start', range, 1.0, 0, made);
        if isNull(s)
            error('cannot scan %s: %s', range, calllib('zelquip', 'zq_result_text', made.Value));
        end
        row = libstruct('zq_scan_result');
        while calllib('zelquip', 'zq_scan_next', s, row) == ZQ_OK
            if isNull(row.identity)
                fprintf('%s (%s)\n', row.address, row.error);
            else
                fprintf('%s %s\n', row.address, row.identity);
            end
        end
        calllib('zelquip', 'zq_scan_end', s);
    end
end
