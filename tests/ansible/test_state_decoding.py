"""The role reads a machine's state file exactly as the installer does: every form below is
decoded by both (the installer through -show-info in a sandbox) and the results must agree,
as must the record the role expects.

    sudo /usr/bin/python3 -m unittest -v test_state_decoding      (in tests/ansible)
"""

import json
import os
import subprocess
import tempfile
import unittest

import role_code

FULL = b'{"MachineID":"m1","Enabled":true,"Name":"web01","UpdateChannel":"quality"}'
NEST_OK = b'{"Other":' + b"[" * 9999 + b"]" * 9999 + b',"MachineID":"deep"}'
NEST_TOO_DEEP = b'{"Other":' + b"[" * 10000 + b"]" * 10000 + b',"MachineID":"deep"}'

# name: (content, the record in the installer's plain form or None when nothing is read)
FORMS = {
    "exact keys": (FULL, "{m1 true web01 quality}"),
    "lower-case keys": (b'{"machineid":"m1","enabled":true,"name":"n","updatechannel":"c"}', "{m1 true n c}"),
    "upper-case keys": (b'{"MACHINEID":"m1","ENABLED":true}', "{m1 true  }"),
    "mixed-case keys": (b'{"machineId":"m1","eNaBlEd":false,"NAME":"n"}', "{m1 false n }"),
    "keys differing beyond case": (b'{"Machine_ID":"x","MachineIDs":"y","Enable":true}', "{ false  }"),
    "escaped key": (b'{"\\u004dachine\\u0049D":"m1"}', "{m1 false  }"),
    "last duplicate wins": (b'{"MachineID":"a","MachineID":"b"}', "{b false  }"),
    "case-insensitive duplicate after exact": (b'{"MachineID":"a","machineid":"b"}', "{b false  }"),
    "exact duplicate after case-insensitive": (b'{"machineid":"b","MachineID":"a"}', "{a false  }"),
    "null keeps an earlier value": (b'{"MachineID":"a","MachineID":null,"Enabled":true,"enabled":null}',
                                    "{a true  }"),
    "missing keys": (b'{"Name":"n"}', "{ false n }"),
    "empty object": (b"{}", "{ false  }"),
    "only null": (b"null", "{ false  }"),
    "null with white space": (b" \t\r\nnull\n", "{ false  }"),
    "trailing white space": (FULL + b" \n\t\r", "{m1 true web01 quality}"),
    "unknown keys of any type": (b'{"x":[1,{"y":null}],"z":1.5e3,"MachineID":"m1"}', "{m1 false  }"),
    "byte-order mark": (b"\xef\xbb\xbf" + FULL, "{m1 true web01 quality}"),
    "unicode escapes": (b'{"MachineID":"\\u00e9\\ud83d\\ude00\\t"}', u"{\u00e9\U0001F600\t false  }"),
    "unpaired surrogate escapes": (b'{"MachineID":"a\\ud800b\\udc00c\\ud800\\u0041"}',
                                   u"{a\ufffdb\ufffdc\ufffdA false  }"),
    "invalid UTF-8, one U+FFFD per byte": (b'{"MachineID":"a\xffb\xe2\x82c\xc0\xafd\xed\xa0\x80e"}',
                                           u"{a\ufffdb\ufffd\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffde false  }"),
    "invalid UTF-8 in a key": (b'{"Machine\xffID":"a"}', "{ false  }"),
    "large integer": (b'{"x":18446744073709551616,"MachineID":"m"}', "{m false  }"),
    "tiny number": (b'{"x":1e-400,"MachineID":"m"}', "{m false  }"),
    "nesting at the limit": (NEST_OK, "{deep false  }"),
    # Nothing read:
    "wrong type for MachineID": (b'{"MachineID":5}', None),
    "wrong type for Enabled": (b'{"MachineID":"m","Enabled":"true"}', None),
    "object for Name": (b'{"MachineID":"m","Name":{}}', None),
    "array for UpdateChannel": (b'{"MachineID":"m","UpdateChannel":[]}', None),
    "top-level array": (b'[{"MachineID":"m"}]', None),
    "top-level string": (b'"m"', None),
    "top-level number": (b"1", None),
    "top-level true": (b"true", None),
    "trailing data": (FULL + b" x", None),
    "two objects": (b"{}{}", None),
    "empty file": (b"", None),
    "only white space": (b" \n", None),
    "byte-order mark after white space": (b" \xef\xbb\xbf{}", None),
    "two byte-order marks": (b"\xef\xbb\xbf\xef\xbb\xbf{}", None),
    "invalid byte outside strings": (b'{"MachineID":"m"}\xff', None),
    "raw control character in a string": (b'{"MachineID":"a\x01b"}', None),
    "bad escape": (b'{"MachineID":"a\\xb"}', None),
    "truncated": (FULL[:-1], None),
    "trailing comma": (b'{"MachineID":"m",}', None),
    "single quotes": (b"{'MachineID':'m'}", None),
    "comment": (b'{"MachineID":"m"/* c */}', None),
    "NaN": (b'{"x":NaN,"MachineID":"m"}', None),
    "Infinity": (b'{"x":-Infinity,"MachineID":"m"}', None),
    "number too large": (b'{"x":1e400,"MachineID":"m"}', None),
    "integer too large for a double": (b'{"x":' + b"9" * 400 + b',"MachineID":"m"}', None),
    "leading zero": (b'{"x":01,"MachineID":"m"}', None),
    "nesting beyond the limit": (NEST_TOO_DEEP, None),
}


class RoleDecoding(unittest.TestCase):
    """The role's decoder on its own: runs anywhere."""

    def test_forms_give_the_expected_records(self):
        state = role_code.state_utils()
        for name, (content, expected) in FORMS.items():
            with self.subTest(name):
                record, error = state.decode_state(content)
                self.assertEqual(state.plain_text(record) if record else None, expected, error)
                self.assertEqual(error is None, record is not None)


class SameAsTheInstaller(unittest.TestCase):
    """The installer's own decoding of the same forms, seen through -show-info."""

    def test_installer_and_role_agree_on_every_form(self):
        skip = role_code.sandbox_skip_reason()
        if skip:
            self.skipTest(skip)
        installer = role_code.installer()
        if not installer:
            self.skipTest("no installer: build it (ninja -C build orvexagent-setup) or set ORVEX_RELEASE_SETUP")
        with tempfile.TemporaryDirectory(prefix="orvex-decode-") as work:
            forms_path = os.path.join(work, "forms.json")
            with open(forms_path, "w") as f:
                json.dump(dict((name, content.hex()) for name, (content, _) in FORMS.items()), f)
            done = subprocess.run([role_code.SANDBOX_RUN, "--bind", work, "--bind", os.path.dirname(installer), "--",
                                   role_code.PYTHON, os.path.join(role_code.HERE, "inside_decode.py"), installer,
                                   forms_path], cwd=role_code.HERE, stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        seen = json.loads(done.stdout.decode("utf-8", "surrogateescape"))
        for name, (_, expected) in FORMS.items():
            with self.subTest(name):
                installer_view, role_view = seen[name]
                self.assertEqual(role_view, installer_view)
                self.assertEqual(installer_view, expected)


if __name__ == "__main__":
    unittest.main()
