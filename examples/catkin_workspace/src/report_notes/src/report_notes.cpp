// A node of another project on the system's vehicle reports: for each report
// of the canbus node ("/canbus/vehicle_report") it publishes, on its private
// topic "notes", the report with a note on the vehicle's speed and gear
// (vehicle_notes_msgs/ReportNote, a message of this workspace that embeds
// ad_vehicle_msgs/VehicleReport).
#include <ad_vehicle_msgs/VehicleReport.h>
#include <ros/ros.h>
#include <vehicle_notes_msgs/ReportNote.h>

#include <sstream>

int main(int argc, char** argv) {
  ros::init(argc, argv, "report_notes");
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");
  ros::Publisher notes = private_nh.advertise<vehicle_notes_msgs::ReportNote>("notes", 10);
  ros::Subscriber reports = nh.subscribe<ad_vehicle_msgs::VehicleReport>(
      "/canbus/vehicle_report", 10, [&notes](const ad_vehicle_msgs::VehicleReport::ConstPtr& report) {
        vehicle_notes_msgs::ReportNote note;
        note.header = report->header;
        note.report = *report;
        std::ostringstream text;
        text << report->header.frame_id << ": " << report->chassis.vehicle_mps << " m/s in gear "
             << static_cast<int>(report->gear.actual);
        note.note = text.str();
        notes.publish(note);
      });
  ros::spin();
  return 0;
}
