#!/usr/bin/env python3
"""check-windows-resources.py EXE...: reads the resources of each Windows program (PE32+) and
checks the application manifest setting by setting, the version resource against the project's
VERSION in CMakeLists.txt, and the icon. Standard library only. Prints one line per program;
exit status 1 with every failure listed when something is missing or wrong."""
import re
import struct
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ROOT = Path(__file__).resolve().parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", text).groups()


def resources(data):
    """{(type, id): bytes} of the first language of every resource with a numeric type and id."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    resource_rva, _ = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
    if resource_rva == 0:
        return {}
    table = []
    for i in range(sections):
        _, size, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i)
        table.append((rva, max(size, raw_size), raw))

    def offset_of(rva):
        for start, size, raw in table:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} outside every section")

    base = offset_of(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            if not name & 0x80000000:
                yield name, target

    found = {}
    for kind, kinds in entries(0):
        for number, languages in entries(kinds & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                start = offset_of(rva)
                found.setdefault((kind, number), data[start:start + size])
    return found


def version_nodes(blob, at=0):
    """One node of a VS_VERSIONINFO tree: (key, value, children); value is text for text nodes."""
    length, value_length, text = struct.unpack_from("<HHH", blob, at)
    end = at + length
    key_end = at + 6
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if text:
        value = blob[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = blob[pos:pos + value_length]
        pos += value_length
    pos = (pos + 3) & ~3
    children = []
    while pos < end:
        child, size = version_nodes(blob, pos)
        children.append(child)
        pos = (pos + size + 3) & ~3
    return (key, value, children), length


def check_manifest(text, fail):
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "c": "urn:schemas-microsoft-com:compatibility.v1",
          "s05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
          "s16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
          "s19": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
    root = ET.fromstring(text)
    controls = root.find("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
    if controls is None or controls.get("name") != "Microsoft.Windows.Common-Controls" \
            or controls.get("version") != "6.0.0.0" or controls.get("publicKeyToken") != "6595b64144ccf1df":
        fail("manifest: no dependency on Microsoft.Windows.Common-Controls 6.0.0.0")
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
    if level is None or level.get("level") != "asInvoker":
        fail("manifest: requestedExecutionLevel is not asInvoker")
    systems = {e.get("Id") for e in root.findall("c:compatibility/c:application/c:supportedOS", ns)}
    if "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" not in systems:
        fail("manifest: supportedOS lacks Windows 10/11")
    settings = root.find("v3:application/v3:windowsSettings", ns)
    def setting(path):
        found = settings.find(path, ns) if settings is not None else None
        return (found.text or "").strip() if found is not None else None
    awareness = setting("s16:dpiAwareness")
    if awareness is None or awareness.split(",")[0].strip() != "PerMonitorV2":
        fail(f"manifest: dpiAwareness is {awareness!r}, not PerMonitorV2 first")
    if setting("s05:dpiAware") not in ("true/pm", "True/PM"):
        fail(f"manifest: the dpiAware fallback is {setting('s05:dpiAware')!r}, not true/pm")
    if (setting("s19:activeCodePage") or "").upper() != "UTF-8":
        fail(f"manifest: activeCodePage is {setting('s19:activeCodePage')!r}, not UTF-8")
    if setting("s16:longPathAware") != "true":
        fail(f"manifest: longPathAware is {setting('s16:longPathAware')!r}, not true")


def check_version(blob, exe, fail):
    major, minor, patch = project_version()
    dotted = f"{major}.{minor}.{patch}"
    (key, fixed, children), _ = version_nodes(blob)
    if key != "VS_VERSION_INFO" or len(fixed) != 52 or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        fail("version: no VS_FIXEDFILEINFO")
        return dotted
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    want = ((int(major) << 16) | int(minor), int(patch) << 16)
    if (file_ms, file_ls) != want or (product_ms, product_ls) != want:
        fail(f"version: fixed file/product version is not {dotted}.0")
    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, values in tables:
                strings.update({k: v for k, v, _ in values})
    wanted = {"FileVersion": dotted, "ProductVersion": dotted, "OriginalFilename": exe.name,
              "InternalName": exe.stem}
    for field, value in wanted.items():
        if strings.get(field) != value:
            fail(f"version: {field} is {strings.get(field)!r}, not {value!r}")
    for field in ("FileDescription", "ProductName", "CompanyName"):
        if not strings.get(field):
            fail(f"version: no {field}")
    if not strings.get("LegalCopyright", "").startswith("Copyright"):
        fail("version: no copyright line")
    return dotted


def main(paths):
    failed = False
    for path in map(Path, paths):
        problems = []
        found = resources(path.read_bytes())
        if (RT_MANIFEST, 1) not in found:
            problems.append("no manifest (RT_MANIFEST 1)")
        else:
            check_manifest(found[(RT_MANIFEST, 1)].decode("utf-8"), problems.append)
        dotted = "?"
        if (RT_VERSION, 1) not in found:
            problems.append("no version resource")
        else:
            dotted = check_version(found[(RT_VERSION, 1)], path, problems.append)
        if not any(k == RT_GROUP_ICON for k, _ in found) or not any(k == RT_ICON for k, _ in found):
            problems.append("no icon")
        for p in problems:
            print(f"FAIL: {path.name}: {p}")
        if not problems:
            print(f"{path.name}: manifest, version {dotted} and icon as built")
        failed |= bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
