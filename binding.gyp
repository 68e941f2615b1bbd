{
  "variables": {
    # ABI version written into the module record; empty means the headers' NODE_MODULE_VERSION.
    "gcode_abi%": "",
    # 1 turns warnings in our own code into errors. Numbers, not texts: gyp
    # reads -Dname=1 from the command line as the number 1.
    "gcode_werror%": 0,
    # 1 builds with address and undefined-behaviour sanitizers.
    "gcode_sanitize%": 0,
    # 1 links libdeflate in statically for a faster PNG export; detected.
    "gcode_libdeflate%": "<!(node scripts/probe-libdeflate.js)",
    # LodePNG's two files: a checkout has them in the lodepng package, a
    # packed package carries them in deps/lodepng.
    "lodepng_dir%": "<!(node -p \"require('fs').existsSync('deps/lodepng/lodepng.c') ? 'deps/lodepng' : 'node_modules/lodepng/vendor'\")",
    # nlohmann/json's headers: a packed package carries them in
    # deps/nlohmann-json, a checkout uses the system's (empty: the default path).
    "json_dir%": "<!(node -p \"require('fs').existsSync('deps/nlohmann-json/nlohmann/json.hpp') ? 'deps/nlohmann-json' : ''\")"
  },
  "target_defaults": {
    "include_dirs": ["src", "<(lodepng_dir)"],
    "cflags!": ["-fno-exceptions"],
    "cflags_cc!": ["-fno-exceptions", "-std=gnu++17"],
    # Hidden symbols: calls between the core's files and reads of the job
    # record need no indirection through the symbol tables.
    # No straight-line vectorising: it pairs coordinates stored one at a
    # time and reloads them as one, which waits for both stores (about a
    # tenth of a raster job; CMakeLists.txt says the same).
    # Functions start on a cache line: where the linker happened to place
    # the core, the Node-API binding's converters ran a fifth slower on many
    # cores than the classic binding's, the same code (docs/performance.md).
    "cflags": ["-Wall", "-Wextra", "-O2", "-pthread", "-fPIC", "-fvisibility=hidden", "-fno-tree-slp-vectorize",
               "-falign-functions=64"],
    "ldflags": ["-pthread"],
    "cflags_cc": ["-std=c++20"],
    "conditions": [
      ["gcode_libdeflate in (1, '1')", { "defines": ["GCODE_LIBDEFLATE"] }],
      ["json_dir!=''", { "include_dirs": ["<(json_dir)"] }],
      ["gcode_werror==1", { "cflags_cc": ["-Werror"] }],
      ["gcode_sanitize==1", {
        "cflags": ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"],
        "ldflags": ["-fsanitize=address,undefined"]
      }],
      ["OS=='mac'", {
        "xcode_settings": {
          "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
          "CLANG_CXX_LANGUAGE_STANDARD": "c++20",
          "MACOSX_DEPLOYMENT_TARGET": "11.0"
        }
      }],
      ["OS=='win'", {
        "msvs_settings": {
          "VCCLCompilerTool": { "ExceptionHandling": 1, "AdditionalOptions": ["/std:c++20", "/utf-8"] }
        }
      }]
    ]
  },
  "targets": [
    {
      # The core and the face's logic, compiled once for both bindings.
      "target_name": "gcode_core",
      "type": "static_library",
      "sources": [
        "<!@(node scripts/core-sources.js)",
        "<(lodepng_dir)/lodepng.c"
      ]
    },
    {
      # The classic binding: build/Release/gcode.node, with the module record
      # of the headers' ABI (or gcode_abi).
      "target_name": "gcode",
      "dependencies": ["gcode_core"],
      "sources": ["src/gcode/face.cpp", "src/gcode/nanBinding.cpp"],
      "include_dirs": ["<!(node -e \"require('nan')\")"],
      "conditions": [
        ["gcode_libdeflate in (1, '1')", { "libraries": ["-l:libdeflate.a"] }],
        ["gcode_abi!=''", { "defines": ["GCODE_ABI_VERSION=<(gcode_abi)"] }]
      ]
    },
    {
      # The Node-API binding: build/Release/gcode_napi.node, for every Node
      # and Electron; what index.js loads.
      "target_name": "gcode_napi",
      "dependencies": ["gcode_core"],
      "sources": ["src/gcode/face.cpp", "src/gcode/napiBinding.cpp"],
      "conditions": [
        ["gcode_libdeflate in (1, '1')", { "libraries": ["-l:libdeflate.a"] }]
      ]
    }
  ]
}
