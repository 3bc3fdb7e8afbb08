"""The files of one installation, as a test writes them: ./config.json and ./framework.yaml in
a working directory, the identity files and certificates on /etc/qov."""

import json
import os
import shutil
import tempfile

from .certs import pki
from .namespace import BROKER_HOST, CONFIG_ROOT, base_dir, run_checked

# What the gateway must make of the identity that Site writes by default.
TOPIC = "svc/P100/A-17/app/app-9/data"
CLIENT_ID = "marloquin-client-quennelbrastow-A-17"


class Site:
    """The files of one installation: ./config.json and ./framework.yaml in a fresh working
    directory, and a fresh directory mounted on /etc/qov for the identity files and certificates.
    """

    def __init__(self, test, mount=True):
        """mount=False: the files only, for a process that mounts them on /etc/qov itself (in a
        mount namespace of its own, so that several sites can be used side by side)."""
        self.root = tempfile.mkdtemp(prefix="site-", dir=base_dir())
        self.workdir = os.path.join(self.root, "work")
        self.qov = os.path.join(self.root, "qov")  # what /etc/qov shows while the test runs
        os.makedirs(self.workdir)
        os.makedirs(os.path.join(self.qov, "device.config"))
        os.makedirs(os.path.join(self.qov, "cert"))
        if mount:
            run_checked(["mount", "--bind", self.qov, CONFIG_ROOT],
                        "mounting the site on " + CONFIG_ROOT)
            test.addCleanup(run_checked, ["umount", CONFIG_ROOT], "unmounting " + CONFIG_ROOT)
        self.projectcode = None

    def _write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        return path

    def work(self, name):
        return os.path.join(self.workdir, name)

    def qov_path(self, *parts):
        return os.path.join(self.qov, *parts)

    # ./config.json
    def write_config(self, **fields):
        return self.write_config_text(json.dumps(fields))

    def write_config_text(self, text):
        return self._write(self.work("config.json"), text)

    # ./framework.yaml
    def write_framework(self, app_name="edge-app"):
        return self.write_framework_text(f"spec:\n  appName: {app_name}\n")

    def write_framework_text(self, text):
        return self._write(self.work("framework.yaml"), text)

    # /etc/qov/device.config/config.json
    def write_identity(self, assetcode="A-17", projectcode="P100", organzation="org-1",
                       devicetype="zvk", servicecode="svc", brokerhost=BROKER_HOST, **more):
        fields = dict(assetcode=assetcode, projectcode=projectcode, organzation=organzation,
                      devicetype=devicetype, servicecode=servicecode, brokerhost=brokerhost,
                      **more)
        self.projectcode = projectcode
        return self.write_identity_text(json.dumps(fields))

    def write_identity_text(self, text):
        return self._write(self.qov_path("device.config", "config.json"), text)

    # /etc/qov/device.config/app.json
    def write_apps(self, apps=(("edge-app", "app-9", "venv-1"),)):
        doc = {"AppInfoList": [{"AppName": n, "AppId": i, "AppVenv": v} for n, i, v in apps]}
        return self.write_apps_text(json.dumps(doc))

    def write_apps_text(self, text):
        return self._write(self.qov_path("device.config", "app.json"), text)

    # /etc/qov/cert
    def install_certs(self, projectcode="P100", ca=True, client=True):
        p = pki()
        if ca:
            shutil.copy(p.ca, self.qov_path("cert", "AmazonRootCA1.pem"))
        if client:
            shutil.copy(p.client_key, self.qov_path("cert", f"{projectcode}-private.pem"))
            shutil.copy(p.client_cert, self.qov_path("cert", f"{projectcode}-certificate.pem"))

    def write_all(self, device_port, **config):
        """A complete site whose settings point at the device on device_port."""
        settings = dict(ip="127.0.0.1", port=device_port, enableDelayVal=5, sampleRangeVal=100,
                        avgStepVal=2, channel=1)
        settings.update(config)
        self.write_config(**settings)
        self.write_framework()
        self.write_identity()
        self.write_apps()
        self.install_certs()
