// The maker's pages behind Help's link actions, settings of the build
// (CMake passes TESSIVAR_SITE_URL and TESSIVAR_PORTAL_URL).
declare global {
  const __TESSIVAR_SITE_URL__: string;
  const __TESSIVAR_PORTAL_URL__: string;
}

export const helpLinks = {
  portal: __TESSIVAR_PORTAL_URL__,
  download: `${__TESSIVAR_SITE_URL__}/download`,
  changelog: `${__TESSIVAR_SITE_URL__}/changelog`,
  support: __TESSIVAR_SITE_URL__,
};
