# SPDX-License-Identifier: MIT
# fish completion for velmo: commands, their options, devices and record files.
# Installed into share/fish/vendor_completions.d.

# Record files by the extension of their kind, and directories to go into.
function __velmo_record_files
    set -l extensions dc dd en end fnc img mem p rec req txt val
    set -l token (commandline -ct)
    for extension in $extensions
        for file in $token*.$extension
            test -f $file; and echo $file
        end
    end
    for dir in $token*/
        echo $dir
    end
end

# Serial devices: the usual nodes, the stable names, and what `velmo ports`
# finds (its first word on a line, or an indented stable name).
function __velmo_devices
    for node in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*
        echo $node
    end
    velmo ports 2>&1 | string match -r '^\s*/\S+' | string trim | string replace -r ':$' ''
    __velmo_selectors
end

# USB selectors for the adapters `velmo ports` lists: usb:VID:PID: and, with
# a serial number, usb:VID:PID:SERIAL.
function __velmo_selectors
    for line in (velmo ports 2>&1)
        set -l ids (string match -r -g 'USB ([0-9a-fA-F]{4}:[0-9a-fA-F]{4})' -- $line); or continue
        echo usb:$ids:
        set -l serial (string match -r -g ', serial ([^, ]+)' -- $line); and echo usb:$ids:$serial
    end
end

# Whether the word being completed is the first operand after the command.
function __velmo_wants_device
    set -l words (commandline -opc)
    set -e words[1..2]
    test -n "$VELMO_DEVICE"; and contains -- (commandline -opc)[2] send; and return 1
    contains -- --watch $words; and return 1
    for word in $words
        string match -q -- '-*' $word; and continue
        return 1
    end
    return 0
end

set -l commands send receive info extract peer ports doctor tap help
complete -c velmo -f
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a send -d 'send record files, then an END record'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a receive -d 'receive records until the END record'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a info -d 'show what record files hold'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a extract -d 'write what record files carry'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a peer -d 'run a virtual device'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a ports -d 'list the serial devices'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'tell why a port cannot be used'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a tap -d 'relay and trace a device'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -a help -d 'show the usage'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'show the usage'
complete -c velmo -n "not __fish_seen_subcommand_from $commands" -l version -d 'show the version'

# Operands.
complete -c velmo -n "__fish_seen_subcommand_from send receive tap doctor; and __velmo_wants_device" -a "(__velmo_devices)"
complete -c velmo -n "__fish_seen_subcommand_from ports" -a "(__velmo_selectors)"
complete -c velmo -n "__fish_seen_subcommand_from send; and not __velmo_wants_device" -a "(__velmo_record_files)"
complete -c velmo -n "__fish_seen_subcommand_from info extract" -a "(__velmo_record_files)"

# Options of send, receive and tap.
complete -c velmo -n "__fish_seen_subcommand_from send receive" -s t -l timeout -x -d 'wait for each byte, in tenths of a second'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -s q -l quiet -d 'no progress bar, no messages but errors'
complete -c velmo -n "__fish_seen_subcommand_from send receive tap" -l trace -r -F -d 'write every byte on the line into FILE'
complete -c velmo -n "__fish_seen_subcommand_from send receive tap" -s D -l device -x -a "(__velmo_devices)" -d 'the device; again for each further one'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l all -d 'every serial adapter velmo ports lists'
complete -c velmo -n "__fish_seen_subcommand_from send receive tap" -l ca -r -F -d 'check a TLS device against the authorities in FILE'
complete -c velmo -n "__fish_seen_subcommand_from send receive tap" -l pin -x -d 'take a TLS device only with this fingerprint, sha256:HEX'
complete -c velmo -n "__fish_seen_subcommand_from send" -l json -d 'one JSON object per record, or per device'
complete -c velmo -n "__fish_seen_subcommand_from send" -l text -x -d 'send FILE as a text record NAME'
complete -c velmo -n "__fish_seen_subcommand_from send" -l value -x -d 'send a single value NAME=NUMBER'
complete -c velmo -n "__fish_seen_subcommand_from send" -s y -l yes -d 'replace a record the device has'
complete -c velmo -n "__fish_seen_subcommand_from send" -s n -l no -d 'keep a record the device has'
complete -c velmo -n "__fish_seen_subcommand_from send; and __fish_contains_opt text" -F
complete -c velmo -n "__fish_seen_subcommand_from receive" -s d -l dir -x -a "(__fish_complete_directories)" -d 'where to write the records'
complete -c velmo -n "__fish_seen_subcommand_from receive" -s f -l force -d 'replace files that already exist'
complete -c velmo -n "__fish_seen_subcommand_from receive" -l wait -d 'wait for the first byte without limit'
complete -c velmo -n "__fish_seen_subcommand_from receive" -l no-wait -d 'wait for the first byte only for the time-out'
complete -c velmo -n "__fish_seen_subcommand_from receive" -l strict -d 'fail with exit 10 when a record is kept with a warning'
complete -c velmo -n "__fish_seen_subcommand_from receive" -l json -d 'one JSON object per record, or per device'

# Watch mode and the report of rounds.
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l watch -d 'run on each device as it is plugged in'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l match -x -d 'with --watch, only devices matching the glob PATTERN'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l once -d 'with --watch, one round for each device'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l report -r -F -d 'a line per device round into FILE, CSV for .csv'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l retry-failed -r -F -d 'run again on the devices that failed in REPORT'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l sysfs -x -a "(__fish_complete_directories)" -d 'device details from DIR instead of /sys'
complete -c velmo -n "__fish_seen_subcommand_from send receive" -l dev -x -a "(__fish_complete_directories)" -d 'device nodes in DIR instead of /dev'
complete -c velmo -n "__fish_seen_subcommand_from send" -l resume-within -x -d 'after an unplug, wait SECONDS for the device'

# Options of extract.
complete -c velmo -n "__fish_seen_subcommand_from extract" -s o -l output -r -F -d 'write into FILE instead of stdout'

# Options of info and ports.
complete -c velmo -n "__fish_seen_subcommand_from info ports" -l json -d 'one JSON object per line'
complete -c velmo -n "__fish_seen_subcommand_from ports doctor" -l sysfs -x -a "(__fish_complete_directories)" -d 'read the device details from DIR'
complete -c velmo -n "__fish_seen_subcommand_from ports doctor" -l dev -x -a "(__fish_complete_directories)" -d 'look for device nodes in DIR'

# Options of peer.
complete -c velmo -n "__fish_seen_subcommand_from peer" -s d -l dir -x -a "(__fish_complete_directories)" -d 'the store of the device'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l send -d 'only send records'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l receive -d 'only take records'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l interactive -d 'open its sessions in interactive mode'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l ask -d 'ask before replacing a record'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l request -x -d 'send a value request for NAME'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l refuse -d 'answer every header block with NAK'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l memory-full -d 'answer every header block with $'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l error -d 'answer every header block with +'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l unexpected -d 'answer with a byte out of place'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l silent-after -x -d 'fall silent after N bytes'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l bad-check -d 'send wrong check bytes'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l pace -d 'pace the line both ways at 9600 baud'
complete -c velmo -n "__fish_seen_subcommand_from peer" -s t -l timeout -x -d 'give up on a silent host after this long'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l sessions -x -d 'exit after N sessions'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l count -x -d 'run N devices in one process'
complete -c velmo -n "__fish_seen_subcommand_from peer" -l trace -r -F -d 'write every byte on the line into FILE'
complete -c velmo -n "__fish_seen_subcommand_from peer" -s q -l quiet -d 'no messages about sessions'

complete -c velmo -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'show the usage of the command'
