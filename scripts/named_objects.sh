# Sourced: the lock that keeps apart the runs that use the plug-in's named objects.
#
# Those objects are names in the abstract socket namespace, which belongs to the network
# namespace: two runs in different network namespaces never meet, two in the same one take turns
# through this lock. So the default lock is per network namespace; QUARNDEX_NAMED_OBJECTS_LOCK
# sets another.
named_objects_lock() {
    if [ -n "${QUARNDEX_NAMED_OBJECTS_LOCK:-}" ]; then
        printf '%s\n' "$QUARNDEX_NAMED_OBJECTS_LOCK"
        return
    fi
    local namespace
    namespace="$(readlink /proc/self/ns/net 2>/dev/null || true)"
    namespace="${namespace//[^0-9]/}"
    printf '/tmp/quarndex_named_objects%s.lock\n' "${namespace:+.$namespace}"
}
