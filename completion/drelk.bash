# bash completion for drelk(1): the numbers of the TCP/IP sockets there are,
# each with its protocol, state, addresses and owner while several are left.

_drelk()
{
	local cur prev words cword
	if declare -F _init_completion >/dev/null; then
		_init_completion || return
	else
		cur=${COMP_WORDS[COMP_CWORD]}
		cword=$COMP_CWORD
	fi
	COMPREPLY=()
	[ "$cword" -eq 1 ] || return

	local line number owner IFS=$'\n'
	local -a numbers described fields
	for line in $(ss -tuwanpeH 2>/dev/null); do
		[[ $line == *" ino:"* ]] || continue
		number=${line##* ino:}
		number=${number%% *}
		[[ $number != 0 && $number == "$cur"* ]] || continue
		IFS=' ' read -r -a fields <<<"$line"
		owner=
		[[ $line =~ users:\(\(\"([^\"]*)\",pid=([0-9]+) ]] &&
			owner=" ${BASH_REMATCH[1]}[${BASH_REMATCH[2]}]"
		numbers+=("$number")
		described+=("$number  ${fields[0]} ${fields[1]} ${fields[4]} ${fields[5]}$owner")
	done
	# Descriptions are shown only while there is a choice: the one left is
	# put on the command line bare.
	if [ "${#numbers[@]}" -le 1 ]; then
		COMPREPLY=("${numbers[@]}")
	else
		COMPREPLY=("${described[@]}")
	fi
}
complete -F _drelk drelk
