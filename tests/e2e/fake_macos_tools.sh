# hdiutil, diskutil and ditto, as far as kelvane and KelvaneHelper use them,
# for tests on Linux. Sourced by small stubs at /usr/bin/hdiutil,
# /usr/sbin/diskutil and /usr/bin/ditto (in a private mount namespace) that
# set FAKE_STATE first; the tool is the stub's name.
#
# Every call is appended to $FAKE_STATE/calls.log as one line: the caller's
# uid, the tool and its arguments, separated by tabs. $FAKE_STATE/behaviour
# may ask hdiutil create to misbehave (see there).
#
# A "disk" is a folder $FAKE_STATE/disks/N holding:
#   image       ram://SECTORS, or the image file an attach was given
#   volume      the device of its volume: diskN (HFS+, image files) or
#               diskMs1 (APFS, M being the synthesized container)
#   container   M, for APFS only
#   store/      a tmpfs that holds the volume's files for as long as the disk
#               is attached; mounting the volume bind-mounts it
#   mountpoint  where the volume is mounted now, when it is
# Each device of a disk is a block device node in /dev (an overlay in the
# namespace), owned by whoever attached the disk, as on macOS; the volume's
# tmpfs has its device as source, so the mount table names it.
# Needs root for everything that mounts; the helper runs hdiutil create and
# detach as the calling user, which these tests keep as root.

set -u
tool=$(basename "$0")
disks=$FAKE_STATE/disks

{
  printf '%s\t%s' "$(id -u)" "$tool"
  for a in "$@"; do printf '\t%s' "$a"; done
  printf '\n'
} >>"$FAKE_STATE/calls.log"

next_number() {
  n=$(cat "$FAKE_STATE/next" 2>/dev/null || echo 4)
  echo $((n + 1)) >"$FAKE_STATE/next"
  echo "$n"
}

# The disk folder a device (/dev/diskN, diskN, diskMs1, /dev/diskM) or a
# mount point names; nothing when none does.
find_disk() {
  want=${1#/dev/}
  for d in "$disks"/*; do
    [ -d "$d" ] || continue
    n=${d##*/}
    if [ "$want" = "disk$n" ] || [ "$want" = "$(cat "$d/volume")" ] ||
      [ "$want" = "disk$(cat "$d/container" 2>/dev/null)" ] ||
      [ "$1" = "$(cat "$d/mountpoint" 2>/dev/null)" ]; then
      echo "$d"
      return
    fi
  done
}

# Makes the node /dev/NAME for a device of the fakes; removes it with -r.
device_node() {
  if [ "$1" = -r ]; then
    rm -f "/dev/$2"
    return
  fi
  number=$(printf '%s' "$1" | tr -dc 0-9)
  mknod "/dev/$1" b 7 $((2000 + number)) && chown "$(id -u):$(id -g)" "/dev/$1"
}

xml() { printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }

# Unmounts a disk's volume; one that someone else unmounted already counts.
unmount_volume() {
  if [ -f "$1/mountpoint" ]; then
    mp=$(cat "$1/mountpoint")
    if mountpoint -q "$mp"; then umount "$mp" || return 1; fi
    rm -f "$1/mountpoint"
  fi
}

plist_header() {
  printf '<?xml version="1.0" encoding="UTF-8"?>\n'
  printf '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
  printf '<plist version="1.0">\n<dict>\n'
}

entity() {  # device [mount point]
  printf '<dict><key>dev-entry</key><string>/dev/%s</string>' "$1"
  [ -n "${2:-}" ] && printf '<key>mount-point</key><string>%s</string>' "$(xml "$2")"
  printf '</dict>\n'
}

hdiutil_info() {
  plist_header
  printf '<key>images</key>\n<array>\n'
  for d in "$disks"/*; do
    [ -d "$d" ] || continue
    n=${d##*/}
    mp=$(cat "$d/mountpoint" 2>/dev/null || true)
    printf '<dict><key>image-path</key><string>%s</string>\n' "$(xml "$(cat "$d/image")")"
    printf '<key>system-entities</key><array>\n'
    if [ -f "$d/container" ]; then
      entity "disk$n"
      entity "disk$(cat "$d/container")"
      entity "$(cat "$d/volume")" "$mp"
    else
      entity "disk$n" "$mp"
    fi
    printf '</array></dict>\n'
  done
  printf '</array>\n</dict>\n</plist>\n'
}

apfs_list() {
  plist_header
  printf '<key>Containers</key>\n<array>\n'
  for d in "$disks"/*; do
    [ -f "$d/container" ] || continue
    printf '<dict><key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>disk%s</string></dict></array>\n' "${d##*/}"
    printf '<key>Volumes</key><array><dict><key>DeviceIdentifier</key><string>%s</string></dict></array></dict>\n' "$(cat "$d/volume")"
  done
  printf '</array>\n</dict>\n</plist>\n'
}

case "$tool:${1:-}" in
hdiutil:attach)
  n=$(next_number)
  d=$disks/$n
  mkdir -p "$d/store"
  device_node "disk$n"
  if [ "$2" = "-nomount" ]; then
    echo "$3" >"$d/image"
    echo "disk$n" >"$d/volume"
    printf '/dev/disk%s          \t                               \t\n' "$n"
  else
    # An image file: attached and mounted where -mountpoint says.
    echo "$2" >"$d/image"
    echo "disk$n" >"$d/volume"
    mount -t tmpfs -o size=64m "/dev/disk$n" "$d/store" && tar -C "$d/store" -xf "$2" &&
      mount --bind "$d/store" "$4" || exit 1
    echo "$4" >"$d/mountpoint"
    printf '/dev/disk%s          \tGUID_partition_scheme          \t\n' "$n"
    printf '/dev/disk%ss1        \tApple_HFS                      \t%s\n' "$n" "$4"
  fi
  ;;
hdiutil:detach)
  d=$(find_disk "$2")
  if [ -z "$d" ]; then
    echo "hdiutil: detach failed - No such file or directory" >&2
    exit 1
  fi
  unmount_volume "$d" || exit 1
  umount "$d/store" 2>/dev/null
  device_node -r "disk${d##*/}"
  if [ -f "$d/container" ]; then
    device_node -r "disk$(cat "$d/container")"
    device_node -r "$(cat "$d/volume")"
  fi
  rm -rf "$d"
  echo "\"disk${d##*/}\" ejected."
  ;;
hdiutil:info) hdiutil_info ;;
hdiutil:create)
  # A test may ask it to misbehave: to stop itself, or to print without end.
  case "$(cat "$FAKE_STATE/behaviour" 2>/dev/null)" in
  stop) kill -STOP $$ ;;
  flood)
    yes "hdiutil: the same complaint once more" | head -n 200000 >&2
    exit 1
    ;;
  esac
  # create -srcfolder SRC -format UDSP -ov DMG: a tar archive stands in
  tar -C "$3" -cf "$7" . || exit 1
  echo "created: $7"
  ;;
diskutil:erasevolume)
  d=$(find_disk "$4")
  [ -n "$d" ] || { echo "Could not find disk: $4" >&2; exit 1; }
  n=${d##*/}
  sectors=$(sed 's|ram://||' "$d/image")
  case "$2" in
  APFS | APFSX)
    m=$(next_number)
    echo "$m" >"$d/container"
    echo "disk${m}s1" >"$d/volume"
    device_node "disk$m"
    device_node "disk${m}s1"
    ;;
  esac
  mount -t tmpfs -o "size=$((sectors / 2))k" "/dev/$(cat "$d/volume")" "$d/store" || exit 1
  # The system mounts a fresh volume at once, under its name.
  mkdir -p "$FAKE_STATE/Volumes/$3"
  mount --bind "$d/store" "$FAKE_STATE/Volumes/$3" || exit 1
  echo "$FAKE_STATE/Volumes/$3" >"$d/mountpoint"
  echo "Started erase on disk$n"
  echo "Finished erase on disk$n"
  ;;
diskutil:apfs) apfs_list ;;
diskutil:unmount)
  d=$(find_disk "$2")
  if [ -z "$d" ] || [ ! -f "$d/mountpoint" ]; then
    echo "Volume $2 does not appear to be mounted" >&2
    exit 1
  fi
  unmount_volume "$d" || exit 1
  echo "Volume unmounted"
  ;;
diskutil:mount)
  shift
  [ "$1" = "nobrowse" ] && shift
  # -mountPoint P DEVICE; P may be a /proc/PID/fd/N path: mount where it
  # leads, without looking the name up again.
  d=$(find_disk "$3")
  [ -n "$d" ] || { echo "Unable to find disk for $3" >&2; exit 1; }
  mount --no-canonicalize --bind "$d/store" "$2" || exit 1
  readlink -f "$2" >"$d/mountpoint"
  echo "Volume on $3 mounted"
  ;;
ditto:*)
  cp -a "$1/." "$2/" || exit 1
  ;;
*)
  echo "$tool: unsupported call: $*" >&2
  exit 1
  ;;
esac
