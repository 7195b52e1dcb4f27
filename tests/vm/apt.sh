# shellcheck shell=bash disable=SC2154
# Sourced by tests/vm/run and tests/vm/sysroot, which set $top and $cache:
# an apt state of our own for one of Debian's architectures, in $cache, with
# the suites its kernels and the sysroot (bookworm's) come from.  The
# machine's own apt and dpkg are left alone, whatever the architecture.

suites_of()	# arch -> the suites the test machines boot kernels of
{
	case $1 in
	amd64) echo bullseye bookworm trixie trixie-backports ;;
	arm64) echo bookworm trixie ;;
	*) echo bookworm ;;
	esac
}

# Sets apt_opts for arch, with package lists no older than the sources.
apt_state()	# arch
{
	local arch=$1 dir s sources archive
	archive=$("$top/.ci/debian-archive")
	# The machine's own architecture keeps the directory it always had.
	if [ "$arch" = amd64 ]; then dir=$cache/apt; else dir=$cache/apt-$arch; fi
	apt_opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
	    -o "Dir::State=$dir/state" -o "Dir::Cache=$dir/cache" -o Debug::NoLocking=1
	    -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root
	    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch")
	# Nothing is installed into this state: dpkg's status of the machine
	# would make apt take the machine's packages for the target's.
	[ "$arch" = "$(dpkg --print-architecture)" ] ||
	    apt_opts+=(-o "Dir::State::status=$dir/status")
	sources=$(for s in $(suites_of "$arch"); do
		echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $s main"
	done)
	[ "$(cat "$dir/sources.list" 2>/dev/null)" = "$sources" ] && return
	mkdir -p "$dir/state/lists/partial" "$dir/cache/archives/partial"
	touch "$dir/status"
	echo "$sources" >"$dir/sources.list"
	apt-get -qq "${apt_opts[@]}" update >&2
}
