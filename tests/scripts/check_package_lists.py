#!/usr/bin/python3
"""The two package lists against the installed system and the built program.

scripts/packages/*.txt is what building and running Kestu needs (make deps, make run);
scripts/packages/test/*.txt is what the tests need on top (make test-deps). Checked here:
- no package is on both lists;
- the run list, with everything it depends on, brings no sound server and none of the tests' own
  programs (a second sound server can change what the desktop starts at the next login);
- every library the program loads, every Qt module its QML imports, the Qt platform plugin and the
  GStreamer plugins of playback come from the run list or what it depends on.

Usage: check_package_lists.py SOURCE_DIR PROGRAM
"""
import glob
import os
import re
import subprocess
import sys


def read_list(paths):
    names = set()
    for path in paths:
        with open(path) as f:
            for line in f:
                name = line.split("#", 1)[0].strip()
                if name:
                    names.add(name)
    return names


def installed_packages():
    """{package: (dependency groups, provided names)} of every installed package."""
    text = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Status}\t${Pre-Depends}\t${Depends}\t${Provides}\n"],
        check=True, capture_output=True, text=True).stdout
    packages = {}
    for line in text.splitlines():
        name, status, pre, depends, provides = (line.split("\t") + [""] * 5)[:5]
        if not status.endswith(" installed"):
            continue
        groups = []
        for group in filter(None, (g.strip() for g in (pre + "," + depends).split(","))):
            groups.append([re.split(r"[\s(:]", alternative.strip())[0] for alternative in group.split("|")])
        provided = [re.split(r"[\s(:]", p.strip())[0] for p in provides.split(",") if p.strip()]
        packages[name] = (groups, provided)
    return packages


def closure(roots, packages):
    """The roots and every installed package they depend on (one installed alternative per group)."""
    providers = {}
    for name, (_, provided) in packages.items():
        providers.setdefault(name, []).append(name)
        for virtual in provided:
            providers.setdefault(virtual, []).append(name)
    seen, pending = set(), list(roots)
    while pending:
        name = pending.pop()
        if name in seen or name not in packages:
            continue
        seen.add(name)
        for group in packages[name][0]:
            for alternative in group:
                if alternative in providers:
                    pending.extend(p for p in providers[alternative] if p not in seen)
                    break
    return seen


def candidates(path):
    """`path` and the names dpkg may know it by (through links and the /lib → /usr/lib merge)."""
    names = {path, os.path.realpath(path)}
    for name in list(names):
        if name.startswith("/usr/lib/"):
            names.add(name[len("/usr"):])
        elif name.startswith("/lib"):
            names.add("/usr" + name)
    return names


def owners(paths):
    """{path: package that installed it} for each of `paths` that a package installed (one dpkg call)."""
    names = {path: candidates(path) for path in paths}
    everything = sorted(set().union(*names.values())) if names else []
    result = subprocess.run(["dpkg-query", "-S"] + everything, capture_output=True, text=True)
    owner_of = {}
    for line in result.stdout.splitlines():
        packages, _, name = line.partition(": ")
        owner_of[name.strip()] = packages.split(",")[0].split(":")[0].strip()
    return {path: next((owner_of[n] for n in sorted(found) if n in owner_of), None) for path, found in names.items()}


def shared_libraries(binary):
    text = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    return sorted(set(re.findall(r"=> (/\S+)", text)))


def qml_imports(source_dir):
    imports = set()
    for path in glob.glob(os.path.join(source_dir, "kestu", "**", "*.qml"), recursive=True):
        with open(path) as f:
            imports.update(re.findall(r"^import\s+([A-Za-z][\w.]*)", f.read(), re.MULTILINE))
    return sorted(name for name in imports if not name.startswith("Kestu."))


def main():
    source_dir, program = sys.argv[1], sys.argv[2]
    run = read_list(glob.glob(os.path.join(source_dir, "scripts/packages/*.txt")))
    test = read_list(glob.glob(os.path.join(source_dir, "scripts/packages/test/*.txt")))
    problems = []

    for name in sorted(run & test):
        problems.append(f"{name} is on both the run list and the test list")

    packages = installed_packages()
    for name in sorted((run | test) - packages.keys()):
        problems.append(f"{name} is listed but not installed: run 'make test-deps' as root first")
    run_closure = closure(run, packages)

    # What only the tests start or call: the sound servers, the X server and window manager, the
    # fixture makers, the test frameworks and PyTorch.
    test_only = {"pulseaudio", "pulseaudio-utils", "pipewire", "pipewire-bin", "pipewire-pulse", "wireplumber",
                 "xvfb", "openbox", "xdotool", "sox", "espeak-ng", "ffmpeg", "libgtest-dev", "libgmock-dev",
                 "python3-torch", "qml6-module-qttest"}
    for name in sorted(test_only & run_closure):
        problems.append(f"the run list brings {name}, which only the tests need")

    wanted = []  # (what needs it, path)
    for library in shared_libraries(program):
        wanted.append(("the program loads", library))

    qml_root = "/usr/lib/x86_64-linux-gnu/qt6/qml"
    for module in qml_imports(source_dir):
        qmldir = os.path.join(qml_root, *module.split("."), "qmldir")
        if not os.path.exists(qmldir):
            problems.append(f"the QML module {module} is not installed ({qmldir})")
            continue
        wanted.append((f"the QML module {module}", qmldir))
        for plugin in glob.glob(os.path.join(os.path.dirname(qmldir), "*.so")):
            for library in shared_libraries(plugin):
                wanted.append((f"the QML module {module}'s plugin loads", library))

    plugins = ["/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so"]
    # playbin of an AAC recording in MP4 to the desktop's sound server: the playback bin, type
    # finding, the MP4 demuxer, the AAC parser and decoder, conversion, volume and the pulse sink.
    gstreamer = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/"
    plugins += [gstreamer + name for name in (
        "libgstplayback.so", "libgsttypefindfunctions.so", "libgstisomp4.so", "libgstaudioparsers.so",
        "libgstlibav.so", "libgstaudioconvert.so", "libgstaudioresample.so", "libgstvolume.so",
        "libgstpulseaudio.so", "libgstcoreelements.so")]
    for plugin in plugins:
        if not os.path.exists(plugin):
            problems.append(f"{plugin} is not installed")
            continue
        wanted.append(("a plugin the program uses", plugin))
        for library in shared_libraries(plugin):
            wanted.append((f"{os.path.basename(plugin)} loads", library))

    owner_of = owners({path for _, path in wanted})
    reported = set()
    for what, path in wanted:
        package = owner_of[path]
        if path in reported or (package is not None and package in run_closure):
            continue
        reported.add(path)
        if package is None:
            problems.append(f"{what} {path}, which belongs to no package")
        else:
            problems.append(f"{what} {path} from {package}, which the run list does not bring")

    for problem in problems:
        print(problem)
    print(f"{len(run)} packages on the run list ({len(run_closure)} with what they depend on), "
          f"{len(test)} on the test list: {'fine' if not problems else f'{len(problems)} problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
