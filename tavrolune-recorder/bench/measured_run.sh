#!/usr/bin/env bash
# The recorder's measured runs, by hand (as root: they run in a private network namespace with only
# loopback):
#
#   tavrolune-recorder/bench/measured_run.sh [build folder]
#
# 1. For each compression: the camera publisher on the synthetic camera with every pipeline on
#    (DMA buffers, camera information, H.264 whole and tiles, JPEG, tf_static), and from another
#    process a 64 KiB topic at 500 Hz and a 1 KiB topic at 5,000 Hz, recorded for SECONDS (60)
#    seconds. An independent subscriber notes everything published; per topic the run prints what
#    was published while the topic was recorded against what the recording holds, then the
#    recorder's CPU time, its largest resident size and the file's size.
# 2. Stop latency: five recorded topics, one of them silent once recording has begun, SIGINT after
#    a few seconds of recording, the time until "Saved MCAP to"; and the same with none silent.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${SECONDS_TO_RECORD:-60}

if [ "${TAVROLUNE_IN_NETNS:-}" != 1 ]; then
    exec env TAVROLUNE_IN_NETNS=1 unshare --net "$0" "$build"
fi
ip link set lo up

bin=$build/bin
work=$(mktemp -d /tmp/tavrolune-measured-XXXXXX)
pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stop_all EXIT

camera_ep=tcp/127.0.0.1:7447
load_ep=tcp/127.0.0.1:7448
camera_topics=(rt/camera/dma rt/camera/info rt/camera/h264 rt/camera/h264/tl rt/camera/h264/tr
    rt/camera/h264/bl rt/camera/h264/br rt/camera/jpeg rt/tf_static)
load_topics=(rt/load/big rt/load/small)

wait_for() {  # file text: waits up to 30 s for the text in the file
    for _ in $(seq 3000); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    echo "measured_run: no \"$2\" in $1" >&2
    return 1
}

start_publishers() {
    "$bin/tavrolune-camera" --camera synthetic:boxes --h264 --jpeg --h264-tiles \
        --listen "$camera_ep" --no-multicast-scouting >"$work/camera.out" 2>&1 &
    pids+=($!)
    "$bin/tavrolune_recorder_test_publisher" --listen "$load_ep" \
        "rt/load/big=sensor_msgs/msg/CompressedImage,65536,500" \
        "rt/load/small=sensor_msgs/msg/CompressedImage,1024,5000" >"$work/load.out" 2>&1 &
    load_pid=$!
    pids+=("$load_pid")
    wait_for "$work/load.out" ready
    wait_for "$work/camera.out" "Opened camera"
}

echo "load before: $(uptime)"
start_publishers
for compression in none lz4 zstd; do
    run=$work/$compression
    mkdir -p "$run"
    "$bin/tavrolune_recorder_measure" tally --connect "$camera_ep" --connect "$load_ep" --out "$run/tally" \
        "${camera_topics[@]}" "${load_topics[@]}" >"$run/tally.out" 2>&1 &
    tally_pid=$!
    wait_for "$run/tally.out" ready
    STORAGE=$run /usr/bin/time -f "cpu_user_s=%U cpu_sys_s=%S max_rss_kib=%M elapsed_s=%e" \
        "$bin/tavrolune-recorder" -z "$compression" -d "$seconds" --connect "$camera_ep" --connect "$load_ep" \
        --no-multicast-scouting "${camera_topics[@]}" "${load_topics[@]}" 2>"$run/recorder.err"
    kill -INT "$tally_pid"
    wait "$tally_pid"
    file=$(sed -n 's/.*Recording to //p' "$run/recorder.err" | tail -1)
    echo "== compression $compression: $(grep -o 'cpu_user_s.*' "$run/recorder.err")"
    echo "   file $(stat -c %s "$file") bytes; load $(uptime | sed 's/.*load average/load average/')"
    grep -E "Dropped|WARN|ERROR" "$run/recorder.err" || true
    "$bin/tavrolune_recorder_measure" compare "$file" "$run/tally"
done
kill -INT "$load_pid"
wait "$load_pid" || true
grep published "$work/load.out"

echo "== stop latency (SIGINT to \"Saved MCAP to\")"
"$bin/tavrolune_recorder_test_publisher" --listen tcp/127.0.0.1:7450 \
    "rt/stop/a=sensor_msgs/msg/CompressedImage,1024,1000" "rt/stop/b=sensor_msgs/msg/CompressedImage,65536,100" \
    "rt/stop/c=sensor_msgs/msg/CompressedImage,4096,30" >"$work/stop.out" 2>&1 &
pids+=($!)
wait_for "$work/stop.out" ready
for silent in yes no; do
    for i in 1 2 3; do
        run=$work/stop-$silent-$i
        mkdir -p "$run"
        topics=(rt/stop/a rt/stop/b rt/stop/c rt/camera/info)
        connect=(--connect tcp/127.0.0.1:7450 --connect "$camera_ep")
        once_pid=
        if [ $silent = yes ]; then
            # 100 messages over 2 s: the topic is found, then falls silent while it is recorded.
            "$bin/tavrolune_recorder_test_publisher" --listen tcp/127.0.0.1:7449 \
                "rt/stop/once=sensor_msgs/msg/CompressedImage,100,50,100" >"$run/once.out" 2>&1 &
            once_pid=$!
            wait_for "$run/once.out" ready
            topics+=(rt/stop/once)
            connect+=(--connect tcp/127.0.0.1:7449)
        else
            topics+=(rt/camera/jpeg)
        fi
        STORAGE=$run "$bin/tavrolune-recorder" -t 2 "${connect[@]}" --no-multicast-scouting "${topics[@]}" \
            2>"$run/recorder.err" &
        rec=$!
        wait_for "$run/recorder.err" "Recording to"
        sleep 5
        start=$(date +%s%N)
        kill -INT $rec
        for _ in $(seq 20000); do
            grep -q "Saved MCAP to" "$run/recorder.err" && break
            sleep 0.001
        done
        end=$(date +%s%N)
        wait $rec
        [ -n "$once_pid" ] && { kill "$once_pid" 2>/dev/null || true; wait "$once_pid" 2>/dev/null || true; }
        echo "silent topic: $silent, run $i: $(((end - start) / 1000000)) ms"
    done
done
echo "load after: $(uptime)"
rm -rf "$work"
