# fish completion for drelk(1): the numbers of the TCP/IP sockets there are,
# each with its protocol, state, addresses and owner.

function __drelk_sockets
    ss -tuwanpeH 2>/dev/null | while read -l line
        set -l number (string match -r ' ino:(\d+)' -- $line)[2]
        test -n "$number"; and test "$number" != 0; or continue
        set -l fields (string split -n ' ' -- $line)
        set -l owner (string match -r 'users:\(\("([^"]*)",pid=(\d+)' -- $line)
        set -l who
        test (count $owner) -eq 3; and set who " $owner[2][$owner[3]]"
        printf '%s\t%s %s %s %s%s\n' $number $fields[1] $fields[2] $fields[5] $fields[6] "$who"
    end
end

complete -c drelk -f -n __fish_is_first_arg -a '(__drelk_sockets)'
