# A member's pulls: fetch through a SOCKS5 hop from a loopback store, open, and apply.
add_executable(qv_fleet_pull_bench ${CMAKE_CURRENT_LIST_DIR}/pull_bench.cpp)
target_link_libraries(qv_fleet_pull_bench PRIVATE qv_fleetmember qv_fleet qv_fleetstate qv_fleetblob qv_syncstore
  qv_socks5 qv_netconn qv_localapi qv_embedded_fixture qv_testing)
