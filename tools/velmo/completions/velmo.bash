# SPDX-License-Identifier: MIT
# bash completion for velmo: commands, their options, devices and record files.
# Installed as share/bash-completion/completions/velmo; `source` it to try.

# Record files by the extension of their kind.
_velmo_extensions="dc dd en end fnc img mem p rec req txt val"

# Serial devices: the usual nodes, the stable names, and what `velmo ports`
# finds (its first word on a line, or an indented stable name).
_velmo_devices() {
    local velmo=$1 cur=$2 word rest
    local typed=${COMP_LINE:0:COMP_POINT}
    if [[ ${typed##*[[:space:]]} == usb:* ]]; then
        _velmo_selectors "$velmo"
        return
    fi
    local -a found=()
    local pattern
    for pattern in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
        [[ -e $pattern ]] && found+=("$pattern")
    done
    while read -r word rest; do
        [[ $word == /* ]] && found+=("${word%:}")
    done < <("$velmo" ports 2>&1)
    COMPREPLY+=($(compgen -W "${found[*]}" -- "$cur"))
    _velmo_selectors "$velmo"
    # A path being typed (a pseudo-terminal of `velmo peer`, say).
    if [[ $cur == */* ]]; then
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
}

# USB selectors for the adapters `velmo ports` lists: usb:VID:PID: and, with
# a serial number, usb:VID:PID:SERIAL. bash parts words at ':', so the word
# is taken whole from the line, and each reply loses what is typed up to its
# last ':'.
_velmo_selectors() {
    local velmo=$1 line ids selector
    local whole=${COMP_LINE:0:COMP_POINT}
    whole=${whole##*[[:space:]]}
    [[ usb: == "$whole"* || $whole == usb:* ]] || return 0
    local typed=${whole%"${whole##*:}"}
    local -a selectors=()
    while read -r line; do
        [[ $line =~ USB\ ([0-9a-fA-F]{4}:[0-9a-fA-F]{4}) ]] || continue
        ids=${BASH_REMATCH[1]}
        selectors+=("usb:$ids:")
        [[ $line =~ ,\ serial\ ([^,\ ]+) ]] && selectors+=("usb:$ids:${BASH_REMATCH[1]}")
    done < <("$velmo" ports 2>&1)
    for selector in $(compgen -W "${selectors[*]}" -- "$whole"); do
        COMPREPLY+=("${selector#"$typed"}")
    done
}

_velmo_record_files() {
    local cur=$1 extension
    local -a extensions
    read -ra extensions <<<"$_velmo_extensions"
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    for extension in "${extensions[@]}"; do
        COMPREPLY+=($(compgen -f -X "!*.$extension" -- "$cur"))
    done
    COMPREPLY+=($(compgen -d -- "$cur"))
}

_velmo_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$1"))
}

_velmo_directories() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -d -- "$1"))
}

# Watch mode and the report of rounds, for send and receive.
_velmo_watch_options="--watch --match --once --report --retry-failed --sysfs --dev"

# The options of each command; those that take a value are listed again in
# _velmo_value_options.
_velmo_options() {
    case $1 in
    send) echo "--text --value -t --timeout -q --quiet -y --yes -n --no --json --trace -D --device --all --ca --pin -h --help $_velmo_watch_options --resume-within" ;;
    receive) echo "-d --dir -f --force --wait --no-wait --json --strict -t --timeout -q --quiet --trace -D --device --all --ca --pin -h --help $_velmo_watch_options" ;;
    info) echo "--json -h --help" ;;
    extract) echo "-o --output -h --help" ;;
    peer) echo "-d --dir --send --receive --interactive --ask --request --refuse --memory-full --error --unexpected --silent-after --bad-check --pace -t --timeout --sessions --count --trace -q --quiet -h --help" ;;
    ports) echo "--json --sysfs --dev -h --help" ;;
    doctor) echo "--sysfs --dev -h --help" ;;
    tap) echo "--trace -D --device --ca --pin -h --help" ;;
    esac
}

_velmo_value_options="--text --value -t --timeout --trace -D --device -d --dir -o --output --request --silent-after --sessions --count --sysfs --dev --ca --pin --match --report --retry-failed --resume-within"

# Whether the command line gives the device other than by the first operand.
_velmo_device_given() {
    [[ -n ${VELMO_DEVICE-} ]] && return 0
    local word
    for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
        [[ $word == -D* || $word == --device* || $word == --all ]] && return 0
        [[ $word == --watch || $word == --retry-failed* ]] && return 0
    done
    return 1
}

# How many operands come before the word being completed.
_velmo_operands_before() {
    local count=0 i word skip=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((skip)); then
            skip=0
        elif [[ $word == -- ]]; then
            count=$((count + COMP_CWORD - i - 1))
            break
        elif [[ $word == -?* ]]; then
            [[ " $_velmo_value_options " == *" $word "* ]] && skip=1
        else
            count=$((count + 1))
        fi
    done
    echo "$count"
}

_velmo() {
    local velmo=$1 cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "send receive info extract peer ports doctor tap help -h --help --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]}

    # --name=VALUE arrives as --name, =, VALUE.
    if [[ $prev == = && COMP_CWORD -ge 3 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == = ]]; then
        cur=
    fi
    # A USB selector being typed arrives as usb, :, VID, :, ...: what comes
    # before it is the word before all of these.
    local whole=${COMP_LINE:0:COMP_POINT} pieces=0
    whole=${whole##*[[:space:]]}
    if [[ $whole == usb:* ]]; then
        local colons=${whole//[^:]/}
        pieces=$((2 * ${#colons}))
        prev=${COMP_WORDS[COMP_CWORD - pieces - 1]}
    fi
    case $prev in
    -D | --device) _velmo_devices "$velmo" "$cur"; return ;;
    -d | --dir) _velmo_directories "$cur"; return ;;
    --trace | -o | --output | --ca) _velmo_files "$cur"; return ;;
    --sysfs | --dev) _velmo_directories "$cur"; return ;;
    --report | --retry-failed) _velmo_files "$cur"; return ;;
    --match | --resume-within) return ;;
    --text | --value | -t | --timeout | --request | --silent-after | --sessions | --count | --pin) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_velmo_options "$command")" -- "$cur"))
        return
    fi
    local before
    before=$(COMP_CWORD=$((COMP_CWORD - pieces)) _velmo_operands_before)
    case $command in
    send)
        if ((before == 0)) && ! _velmo_device_given; then
            _velmo_devices "$velmo" "$cur"
        elif [[ " ${COMP_WORDS[*]} " == *" --text "* ]]; then
            _velmo_files "$cur"
        else
            _velmo_record_files "$cur"
        fi
        ;;
    receive | tap | doctor)
        ((before == 0)) && _velmo_devices "$velmo" "$cur"
        ;;
    ports) _velmo_selectors "$velmo" ;;
    info | extract) _velmo_record_files "$cur" ;;
    help) ;;
    esac
}

complete -F _velmo velmo
