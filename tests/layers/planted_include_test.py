#!/usr/bin/env python3
"""The layer check must fail on an upward include and pass on a downward one (in a scratch tree)."""
import pathlib
import subprocess
import sys
import tempfile

checker = sys.argv[1]


def run(files: dict) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, checker, str(root)], capture_output=True, text=True)


cases = [
    # (files, should pass)
    ({"monitoring/a.cpp": '#include "platform/paths.h"\n#include "model/model.h"\n'}, True),
    ({"shell/a.cpp": '#include "detail/detail_page.h"\n#include "store/app_store.h"\n'}, True),
    ({"model/model.cpp": '#include "store/app_store.h"\n'}, False),
    ({"platform/x.h": '  #  include "app/app_delegate.h"\n'}, False),
    ({"integrations/y.cpp": '#include "shell/theme.h"\n'}, False),
    ({"store/z.cpp": '#include "monitoring/a.h"\n#include "onboarding/b.h"\n'}, False),
    ({"detail/v.cpp": '#include "voice/speech_recorder.h"\n'}, True),
    ({"voice/v.cpp": '#include "onboarding/step_models.h"\n'}, False),
    ({"newfolder/z.cpp": '#include "platform/a.h"\n'}, False),
]
failures = 0
for files, should_pass in cases:
    result = run(files)
    if (result.returncode == 0) != should_pass:
        failures += 1
        print(f"FAIL: {files} gave exit {result.returncode}:\n{result.stdout}")
print(f"{len(cases) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
