#!/bin/sh
# Installs a staged update as one transaction: stop the daemon, the agents and the GUI
# processes, swap the bundle, let the new executable write the property lists, start and
# verify everything, and only then drop the old bundle. Any exit before the commit rolls back.
#
# The installer fills in the values below. Each was checked to consist only of characters
# that need no quoting (letters, digits, "/", ".", "_", "-", ":" and single blanks between
# user ids), and every use below is quoted anyway.
AGENT_PLIST='{{0}}'
GUI_UIDS='{{1}}'
AGENT_LABEL='{{2}}'
APP='{{3}}'
DAEMON_LABEL='{{4}}'
DAEMON_PLIST='{{5}}'
TMP_DIR='{{6}}'
INSTALLED_BUNDLE='{{7}}'
DAEMON_PLIST_BACKUP='{{8}}'
AGENT_PLIST_BACKUP='{{9}}'
STAGED_BUNDLE='{{10}}'
SOCKET_ROOT='{{socket_root}}'
FAILURE_MARKER='{{failure_marker}}'
ROOT_GROUP='{{root_group}}'
SHORT_SLEEP='{{short_sleep}}'
LONG_SLEEP='{{long_sleep}}'
PATH='{{search_path}}'
export PATH

LOG_FILE="$TMP_DIR/quorvane_root_update.log"
WRITE_PLISTS_LOG="$TMP_DIR/write-plists.log"
STAGING_COPY="$TMP_DIR/staged.app"
BACKUP_BUNDLE="$INSTALLED_BUNDLE.bak"
FAILED_BUNDLE="$INSTALLED_BUNDLE.failed-update"
APP_EXECUTABLE="$INSTALLED_BUNDLE/Contents/MacOS/$APP"
SERVICE_EXECUTABLE="$INSTALLED_BUNDLE/Contents/MacOS/service"
DAEMON_SOCKET="$SOCKET_ROOT/$APP-service/ipc_service"

log() {
    printf '[root-update] %s\n' "$1" >> "$LOG_FILE" 2>/dev/null
}

abort() {
    log "$1"
    exit 1
}

# Liveness: the process exists and is not a zombie waiting to be reaped.
proc_alive() {
    [ -n "$1" ] || return 1
    kill -0 "$1" 2>/dev/null || return 1
    pa_state=$(ps -p "$1" -o stat= 2>/dev/null)
    case "$pa_state" in
        Z*) return 1 ;;
    esac
    return 0
}

proc_args() {
    ps -p "$1" -o args= 2>/dev/null
}

proc_uid() {
    ps -p "$1" -o uid= 2>/dev/null | tr -d '[:space:]'
}

contains() {
    case "$1" in
        *"$2"*) return 0 ;;
    esac
    return 1
}

has_word() {
    printf '%s\n' "$1" | grep -Eq -- "(^|[[:space:]])$2([[:space:]]|\$)"
}

# The pid and the state of a "launchctl print" listing on standard input.
listing_pid() {
    awk '$1 == "pid" && $2 == "=" { print $3; exit }'
}

listing_running() {
    grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}

# Up to 30 tries: when the first condition holds, wait LONG_SLEEP and succeed if the second
# still holds; otherwise run the corrective action, if any, and wait SHORT_SLEEP.
wait_until() {
    wu_tries=0
    while [ "$wu_tries" -lt 30 ]; do
        wu_tries=$((wu_tries + 1))
        if "$1"; then
            sleep "$LONG_SLEEP"
            if "$2"; then
                return 0
            fi
        fi
        if [ -n "${3:-}" ]; then
            "$3"
        fi
        sleep "$SHORT_SLEEP"
    done
    return 1
}

# --- agent registration -------------------------------------------------------------------

bootstrap_agent() {
    if [ "$1" != "0" ]; then
        launchctl bootstrap "gui/$1" "$AGENT_PLIST" >/dev/null 2>&1 && return 0
        launchctl bootstrap "user/$1" "$AGENT_PLIST" >/dev/null 2>&1 && return 0
        launchctl load -w "$AGENT_PLIST" >/dev/null 2>&1
        return
    fi
    # The login window has no gui/0 domain.
    launchctl load -w -S LoginWindow "$AGENT_PLIST" >/dev/null 2>&1 && return 0
    launchctl load -w "$AGENT_PLIST" >/dev/null 2>&1
}

bootstrap_agents() {
    for ba_uid in $GUI_UIDS; do
        bootstrap_agent "$ba_uid" || return 1
    done
    return 0
}

loginwindow_asid() {
    la_listing=$(launchctl print user/0 2>/dev/null) || return 1
    la_asid=$(printf '%s\n' "$la_listing" | grep -E '^[[:space:]]*asid = [0-9]+[[:space:]]*$' | awk 'NR == 1 { print $3 }')
    case "$la_asid" in
        '' | *[!0-9]*) return 1 ;;
    esac
    printf '%s\n' "$la_asid"
}

bootout_agents() {
    stopping_loginwindow_asid=""
    for bo_uid in $GUI_UIDS; do
        if [ "$bo_uid" != "0" ]; then
            launchctl bootout "gui/$bo_uid/$AGENT_LABEL" >/dev/null 2>&1
            launchctl bootout "user/$bo_uid/$AGENT_LABEL" >/dev/null 2>&1
        else
            launchctl unload -w -S LoginWindow "$AGENT_PLIST" >/dev/null 2>&1
            stopping_loginwindow_asid=$(loginwindow_asid) || stopping_loginwindow_asid=""
            if [ -n "$stopping_loginwindow_asid" ]; then
                launchctl bootout "login/$stopping_loginwindow_asid/$AGENT_LABEL" >/dev/null 2>&1
            fi
            launchctl bootout "user/0/$AGENT_LABEL" >/dev/null 2>&1
            launchctl bootout "system/$AGENT_LABEL" >/dev/null 2>&1
            launchctl unload -w "$AGENT_PLIST" >/dev/null 2>&1
        fi
    done
    return 0
}

# --- agent identification -----------------------------------------------------------------

find_agent_pid() {
    for fa_pid in $(pgrep -u "$1" -x "$APP" 2>/dev/null); do
        fa_args=$(proc_args "$fa_pid")
        if contains "$fa_args" "$APP_EXECUTABLE" && has_word "$fa_args" --server; then
            printf '%s\n' "$fa_pid"
            return 0
        fi
    done
    return 1
}

launchd_agent_pid() {
    lp_listing=$(launchctl print "gui/$1/$AGENT_LABEL" 2>/dev/null) ||
        lp_listing=$(launchctl print "user/$1/$AGENT_LABEL" 2>/dev/null) || return 1
    lp_pid=$(printf '%s\n' "$lp_listing" | listing_pid)
    [ -n "$lp_pid" ] || return 1
    printf '%s\n' "$lp_listing" | listing_running || return 1
    printf '%s\n' "$lp_pid"
}

agent_pid_for_uid() {
    if [ "$1" = "0" ]; then
        find_agent_pid "$1"
    else
        launchd_agent_pid "$1"
    fi
}

agent_process_matches() {
    [ "$(proc_uid "$2")" = "$1" ] || return 1
    am_args=$(proc_args "$2")
    contains "$am_args" "$APP_EXECUTABLE" && has_word "$am_args" --server
}

# --- stopping agents and GUI processes ----------------------------------------------------

# The running agents of every GUI user, and every process of the installed bundle.
matching_agent_pids() {
    for ma_uid in $GUI_UIDS; do
        for ma_pid in $(pgrep -u "$ma_uid" -x "$APP" 2>/dev/null); do
            if agent_process_matches "$ma_uid" "$ma_pid"; then
                printf '%s\n' "$ma_pid"
            fi
        done
    done
}

user_bundle_pids() {
    for ub_uid in $GUI_UIDS; do
        for ub_pid in $(pgrep -u "$ub_uid" -x "$APP" 2>/dev/null); do
            if contains "$(proc_args "$ub_pid")" "$INSTALLED_BUNDLE/"; then
                printf '%s\n' "$ub_pid"
            fi
        done
    done
}

capture_stopping_agent_pids() {
    stopping_agent_pids=$(matching_agent_pids)
    return 0
}

terminate_agent_processes() {
    for ta_pid in $(matching_agent_pids); do
        kill -KILL "$ta_pid" 2>/dev/null
    done
    return 0
}

terminate_user_bundle_processes() {
    for tu_pid in $(user_bundle_pids); do
        kill -KILL "$tu_pid" 2>/dev/null
    done
    return 0
}

user_bundle_processes_absent() {
    [ -z "$(user_bundle_pids)" ]
}

stop_user_bundle_processes() {
    terminate_user_bundle_processes
    wait_until user_bundle_processes_absent user_bundle_processes_absent terminate_user_bundle_processes
}

agent_jobs_absent() {
    for aj_uid in $GUI_UIDS; do
        if [ "$aj_uid" != "0" ]; then
            launchctl print "gui/$aj_uid/$AGENT_LABEL" >/dev/null 2>&1 && return 1
            launchctl print "user/$aj_uid/$AGENT_LABEL" >/dev/null 2>&1 && return 1
        else
            launchctl print "system/$AGENT_LABEL" >/dev/null 2>&1 && return 1
            launchctl print "user/0/$AGENT_LABEL" >/dev/null 2>&1 && return 1
            if [ -n "$stopping_loginwindow_asid" ]; then
                launchctl print "login/$stopping_loginwindow_asid/$AGENT_LABEL" >/dev/null 2>&1 && return 1
            fi
        fi
        find_agent_pid "$aj_uid" >/dev/null && return 1
    done
    return 0
}

captured_agent_pids_gone() {
    for cg_pid in $stopping_agent_pids; do
        proc_alive "$cg_pid" && return 1
    done
    return 0
}

agents_stopped() {
    captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
    bootout_agents
    terminate_agent_processes
    wait_until agents_stopped agents_stopped terminate_agent_processes
}

# --- readiness ----------------------------------------------------------------------------

capture_agent_snapshot() {
    agent_pids=""
    for ca_uid in $GUI_UIDS; do
        ca_pid=$(agent_pid_for_uid "$ca_uid") || return 1
        [ -n "$ca_pid" ] || return 1
        [ -S "$SOCKET_ROOT/$APP-$ca_uid/ipc" ] || return 1
        proc_alive "$ca_pid" || return 1
        agent_process_matches "$ca_uid" "$ca_pid" || return 1
        agent_pids="$agent_pids $ca_uid:$ca_pid"
    done
    return 0
}

agent_snapshot_stable() {
    for as_entry in $agent_pids; do
        as_uid=${as_entry%%:*}
        as_pid=${as_entry#*:}
        as_now=$(agent_pid_for_uid "$as_uid") || return 1
        [ "$as_now" = "$as_pid" ] || return 1
        [ -S "$SOCKET_ROOT/$APP-$as_uid/ipc" ] || return 1
        proc_alive "$as_pid" || return 1
        agent_process_matches "$as_uid" "$as_pid" || return 1
    done
    return 0
}

agent_ready() {
    wait_until capture_agent_snapshot agent_snapshot_stable
}

daemon_listing() {
    launchctl print "system/$DAEMON_LABEL" 2>/dev/null
}

daemon_running_now() {
    dr_listing=$(daemon_listing) || return 1
    daemon_pid=$(printf '%s\n' "$dr_listing" | listing_pid)
    [ -n "$daemon_pid" ] || return 1
    printf '%s\n' "$dr_listing" | listing_running || return 1
    [ -S "$DAEMON_SOCKET" ] || return 1
    proc_alive "$daemon_pid"
}

daemon_snapshot_stable() {
    ds_listing=$(daemon_listing) || return 1
    ds_pid=$(printf '%s\n' "$ds_listing" | listing_pid)
    [ -n "$ds_pid" ] && [ "$ds_pid" = "$daemon_pid" ] || return 1
    printf '%s\n' "$ds_listing" | listing_running || return 1
    [ -S "$DAEMON_SOCKET" ] || return 1
    proc_alive "$ds_pid"
}

daemon_ready() {
    daemon_pid=""
    wait_until daemon_running_now daemon_snapshot_stable
}

# --- stopping and starting the daemon -----------------------------------------------------

capture_stopping_daemon_pid() {
    stopping_daemon_pid=$(daemon_listing | listing_pid)
}

daemon_stopped() {
    proc_alive "$stopping_daemon_pid" && return 1
    daemon_listing >/dev/null && return 1
    return 0
}

# A stopped daemon leaves its socket behind; while it stays, a new daemon that never listens
# would look ready.
remove_stopped_daemon_socket() {
    [ -L "$SOCKET_ROOT/$APP-service" ] && return 0
    if [ -S "$DAEMON_SOCKET" ]; then
        rm -f "$DAEMON_SOCKET"
    fi
    return 0
}

stop_daemon() {
    capture_stopping_daemon_pid
    launchctl bootout "system/$DAEMON_LABEL" >/dev/null 2>&1 ||
        launchctl unload -w "$DAEMON_PLIST" >/dev/null 2>&1
    wait_until daemon_stopped daemon_stopped || return 1
    remove_stopped_daemon_socket
}

load_daemon() {
    launchctl load -w "$DAEMON_PLIST" >/dev/null 2>&1 ||
        launchctl bootstrap system "$DAEMON_PLIST" >/dev/null 2>&1
}

# --- new property lists -------------------------------------------------------------------

write_new_plists() {
    "$SERVICE_EXECUTABLE" --write-plists > "$WRITE_PLISTS_LOG" 2>&1 &
    write_pid=$!
    wp_tries=0
    while [ "$wp_tries" -lt 60 ]; do
        if ! proc_alive "$write_pid"; then
            wait "$write_pid"
            return
        fi
        wp_tries=$((wp_tries + 1))
        sleep "$SHORT_SLEEP"
    done
    kill -TERM "$write_pid" 2>/dev/null
    sleep "$SHORT_SLEEP"
    kill -KILL "$write_pid" 2>/dev/null
    wait "$write_pid" 2>/dev/null
    return 124
}

# --- the staging copy ---------------------------------------------------------------------

# Every entry root's, and none but a link writable by group or others (a link's own mode
# means nothing).
staging_copy_hardened() {
    sh_loose=$(find "$STAGING_COPY" \( ! -user 0 -o ! -type l \( -perm -020 -o -perm -002 \) \) -print 2>/dev/null) ||
        return 1
    [ -z "$sh_loose" ]
}

# --- rollback -----------------------------------------------------------------------------

path_taken() {
    [ -e "$1" ] || [ -L "$1" ]
}

# Never deletes the only working bundle: whatever cannot be put back stays where it is.
restore_old_bundle() {
    [ "$bundle_swapped" = "1" ] || return 0
    if [ ! -d "$BACKUP_BUNDLE" ] || [ -L "$BACKUP_BUNDLE" ]; then
        log "CRITICAL: valid application backup is unavailable"
        return 1
    fi
    if path_taken "$INSTALLED_BUNDLE"; then
        if path_taken "$FAILED_BUNDLE" || ! mv "$INSTALLED_BUNDLE" "$FAILED_BUNDLE" 2>/dev/null; then
            log "CRITICAL: could not vacate failed bundle safely"
            return 1
        fi
    fi
    # A path that reappeared would make mv move the backup into it.
    if path_taken "$INSTALLED_BUNDLE" || ! mv "$BACKUP_BUNDLE" "$INSTALLED_BUNDLE" 2>/dev/null ||
        path_taken "$BACKUP_BUNDLE" || [ ! -d "$INSTALLED_BUNDLE" ] || [ -L "$INSTALLED_BUNDLE" ]; then
        log "CRITICAL: failed to restore application bundle"
        if ! path_taken "$INSTALLED_BUNDLE" && path_taken "$FAILED_BUNDLE"; then
            mv "$FAILED_BUNDLE" "$INSTALLED_BUNDLE" 2>/dev/null
        fi
        return 1
    fi
    rm -rf "$FAILED_BUNDLE" 2>/dev/null
    bundle_swapped=0
    return 0
}

rollback_transaction() {
    [ "$rollback_done" = "0" ] || return 0
    rollback_done=1
    restore_failed=0
    stop_daemon || restore_failed=1
    capture_stopping_agent_pids || restore_failed=1
    stop_agents || restore_failed=1
    restore_old_bundle || restore_failed=1
    cp "$DAEMON_PLIST_BACKUP" "$DAEMON_PLIST" 2>/dev/null || restore_failed=1
    cp "$AGENT_PLIST_BACKUP" "$AGENT_PLIST" 2>/dev/null || restore_failed=1
    touch "$FAILURE_MARKER" 2>/dev/null || restore_failed=1
    load_daemon || restore_failed=1
    daemon_ready || restore_failed=1
    bootstrap_agents || restore_failed=1
    agent_ready || restore_failed=1
    if [ "$restore_failed" = "0" ]; then
        daemon_snapshot_stable || restore_failed=1
        agent_snapshot_stable || restore_failed=1
    fi
    if [ "$restore_failed" = "0" ]; then
        log "Rollback daemon and agents verified healthy"
    else
        log "CRITICAL: rollback restoration failed"
    fi
}

# --- the transaction ----------------------------------------------------------------------

rollback_done=0
bundle_swapped=0
trap rollback_transaction EXIT

gui_uids=""
for gu_uid in $GUI_UIDS; do
    for gu_pid in $(pgrep -u "$gu_uid" -x "$APP" 2>/dev/null); do
        gu_args=$(proc_args "$gu_pid")
        if contains "$gu_args" "$INSTALLED_BUNDLE/" && ! has_word "$gu_args" --server &&
            ! has_word "$gu_args" --service && ! has_word "$gu_args" --update; then
            gui_uids="$gui_uids $gu_uid"
            break
        fi
    done
done

capture_agent_snapshot || abort "old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || abort "daemon did not stop before bundle swap"
stop_agents || abort "old LaunchAgent did not stop before bundle swap"
stop_user_bundle_processes || abort "Quorvane GUI process did not stop before bundle swap"

if path_taken "$STAGING_COPY"; then
    abort "staged bundle path already exists, aborting"
fi
if ! ditto "$STAGED_BUNDLE" "$STAGING_COPY" >/dev/null 2>&1; then
    log "ditto failed, aborting update"
    rm -rf "$STAGING_COPY"
    exit 1
fi
if [ ! -d "$STAGING_COPY/Contents/MacOS" ] ||
    [ ! -f "$STAGING_COPY/Contents/MacOS/$APP" ] || [ -L "$STAGING_COPY/Contents/MacOS/$APP" ] ||
    [ ! -f "$STAGING_COPY/Contents/MacOS/service" ] || [ -L "$STAGING_COPY/Contents/MacOS/service" ] ||
    [ ! -f "$STAGING_COPY/Contents/Info.plist" ] || [ -L "$STAGING_COPY/Contents/Info.plist" ]; then
    log "staged bundle validation failed, aborting"
    rm -rf "$STAGING_COPY"
    exit 1
fi
# Owned by root and closed to others while still in the private directory: once at the
# installed path, an entry the image's owner kept could be swapped before it runs as root.
# Links too (-h), which a recursive chown may leave to their owner.
if ! chown -h -R "root:$ROOT_GROUP" "$STAGING_COPY" 2>/dev/null || ! chmod -R go-w "$STAGING_COPY" 2>/dev/null ||
    ! staging_copy_hardened; then
    log "staged bundle hardening failed, aborting"
    rm -rf "$STAGING_COPY"
    exit 1
fi
# A backup path that exists would make mv move the bundle into it.
if path_taken "$BACKUP_BUNDLE" || ! mv "$INSTALLED_BUNDLE" "$BACKUP_BUNDLE" 2>/dev/null; then
    log "backup mv failed, aborting"
    rm -rf "$STAGING_COPY"
    exit 1
fi
bundle_swapped=1

if path_taken "$INSTALLED_BUNDLE" || ! mv "$STAGING_COPY" "$INSTALLED_BUNDLE" 2>/dev/null; then
    abort "replacement mv failed, restoring backup"
fi
if ! chown -R "root:$ROOT_GROUP" "$INSTALLED_BUNDLE" 2>/dev/null || ! chmod -R go-w "$INSTALLED_BUNDLE" 2>/dev/null; then
    abort "chown failed, restoring backup"
fi
xattr -r -d com.apple.quarantine "$INSTALLED_BUNDLE" >/dev/null 2>&1 || true
for hardened in "$INSTALLED_BUNDLE" "$INSTALLED_BUNDLE/Contents" "$INSTALLED_BUNDLE/Contents/MacOS" \
    "$SERVICE_EXECUTABLE" "$APP_EXECUTABLE"; do
    if ! chown "root:$ROOT_GROUP" "$hardened" 2>/dev/null || ! chmod 755 "$hardened" 2>/dev/null; then
        abort "hardening failed, restoring backup"
    fi
done

if ! write_new_plists; then
    log "CRITICAL: new binary failed to write plists"
    cat "$WRITE_PLISTS_LOG" >> "$LOG_FILE" 2>/dev/null
    exit 1
fi
log "Plist definitions written by new binary"

load_daemon || abort "CRITICAL: daemon reload failed, restoring backup"
daemon_ready || abort "CRITICAL: daemon failed readiness check, restoring"
if ! bootstrap_agents || ! agent_ready; then
    abort "CRITICAL: agent bootstrap failed, rolling back"
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
    abort "CRITICAL: daemon or agent stopped before commit, restoring"
fi

# Commit: from here on no exit rolls back.
rollback_done=1
bundle_swapped=0
if ! rm -rf "$BACKUP_BUNDLE" 2>/dev/null; then
    log "WARNING: committed update but could not remove backup"
fi
for reopen_uid in $gui_uids; do
    launchctl asuser "$reopen_uid" open -a "$INSTALLED_BUNDLE" >/dev/null 2>&1
done
log "Done!"
rm -rf "$TMP_DIR"
