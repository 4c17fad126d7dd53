# Built-in keys, hosts and URLs. They are build settings, never runtime options.
# Each entry becomes a compile definition of the library that uses it (see qv_setting).
