# Build-time defaults of the deployment settings; update.ini overrides each of them.
# Secrets (the storage key pair, the settings-file key text, the package public key) have no
# default in the source tree: a publisher sets them in update.ini or in the cache at build time.
set(QX_DEFAULT_SERVER_HOST "127.0.0.1" CACHE STRING "Update server host name")
set(QX_DEFAULT_SERVER_PORT "9910" CACHE STRING "Update server TCP port")
set(QX_DEFAULT_ADDRESS_ECHO_URL0 "" CACHE STRING "Address-echo page 0 (plain HTTP, between markers)")
set(QX_DEFAULT_ADDRESS_ECHO_URL1 "" CACHE STRING "Address-echo page 1 (plain HTTP, between markers)")
set(QX_DEFAULT_ADDRESS_ECHO_URL2 "" CACHE STRING "Address-echo page 2 (the vendor's, whole first chunk)")
set(QX_DEFAULT_ENDPOINT_CN "127.0.0.1:9920" CACHE STRING "Object storage endpoint for language 2052")
set(QX_DEFAULT_ENDPOINT_HK "127.0.0.1:9920" CACHE STRING "Object storage endpoint for other languages")
set(QX_DEFAULT_BUCKET_CN "qx-update-cn-main" CACHE STRING "Bucket for language 2052")
set(QX_DEFAULT_BUCKET_HK "qx-update-hk" CACHE STRING "Bucket for other languages")
set(QX_DEFAULT_ACCESS_KEY_ID "" CACHE STRING "Object storage access key id (secret)")
set(QX_DEFAULT_ACCESS_KEY_SECRET "" CACHE STRING "Object storage access key secret (secret)")
set(QX_DEFAULT_KEY_TEXT "" CACHE STRING "The 8 ASCII digits of the settings-file key (secret)")
set(QX_DEFAULT_PUBLIC_KEY "" CACHE STRING "Base64 of the package signing public key")
set(QX_DEFAULT_ADDRESS_ECHO_TIMEOUT_S "5" CACHE STRING "Seconds for the three address-echo pages together")
set(QX_DEFAULT_VERDICT_TIMEOUT_S "10" CACHE STRING "Seconds to wait for the server's verdict (0: while the window is open)")
set(QX_DEFAULT_FOREGROUND_DOWNLOAD_S "60" CACHE STRING "Seconds an update may hold the host back (0: no limit)")
set(QX_DEFAULT_NO_PROGRESS_S "3" CACHE STRING "Seconds without a byte after which a fetch goes to the background (0: never)")
set(QX_DEFAULT_PROBATION_STARTS "3" CACHE STRING "Starts of a new version watched for crashes (0: none)")
set(QX_DEFAULT_CRASH_WINDOW_S "10" CACHE STRING "Seconds after a start within which a crash counts against the release")
set(QX_DEFAULT_ROLLBACK "1" CACHE STRING "1: two crashes in a row within probation restore the previous version")

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment_defaults.h.in
  ${PROJECT_BINARY_DIR}/generated/deployment_defaults.h @ONLY)
