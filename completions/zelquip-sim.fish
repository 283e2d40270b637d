# fish completion for zelquip-sim

complete -c zelquip-sim -s i -l identity -x -d 'The reply to *IDN?'
complete -c zelquip-sim -s n -l points -x -d 'Waveform samples'
complete -c zelquip-sim -l instrument -r -F -d 'Serve the instrument a file describes'
complete -c zelquip-sim -l wave -x -a 'sine triangle' -d 'The waveform'
complete -c zelquip-sim -l frequency -x -d 'The sine frequency in hertz'
complete -c zelquip-sim -l amplitude -x -d 'The sine amplitude, a share of full scale'
complete -c zelquip-sim -l sample-format -x -a 'int8 uint8 int16 int16be uint16 uint16be int32 int32be uint32 uint32be float32 float32be float64 float64be' -d 'How each sample is stored'
complete -c zelquip-sim -s f -l fault -x -a 'silent slow= split blocks= oversize close-header close-data stall reset' -d 'Misbehave on purpose'
complete -c zelquip-sim -l max-clients -x -d 'Clients served at once'
complete -c zelquip-sim -l idle -x -d 'Close a client idle this long'
complete -c zelquip-sim -s h -l help -d 'Show the help'
complete -c zelquip-sim -s V -l version -d 'Show the version'
