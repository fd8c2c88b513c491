# Initial cache for the demo and end-to-end build: both halves talk to the local stand-ins
# (dev/cloud/gateway.py on 47311, dev/signin/server.py on 47312).
set(TAVLO_SERVICE_ORIGIN "http://127.0.0.1:47311" CACHE STRING "")
set(TAVLO_AUTH_URL "http://127.0.0.1:47312" CACHE STRING "")
set(TAVLO_AUTH_DOMAIN "auth.tavlo.example" CACHE STRING "")
set(TAVLO_AUTH_PUBLISHABLE_KEY "sb_publishable_tavlo_local_dev_standin_key_001" CACHE STRING "")
set(TAVLO_BUILD_TESTS OFF CACHE BOOL "")
